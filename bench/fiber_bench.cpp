// What the fiber core costs a discovery call: a task started and joined, a
// park and its wake-up between two fibers, and a fan-out whose tasks are all
// alive at once (stacks taken from the pool, then given back).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/task_group.h"

namespace {

using base::Context;
using base::Error;
using base::TaskGroup;

// Tasks that return at once, started by one group and joined.
void BM_SpawnJoin(benchmark::State& state) {
  const auto tasks = state.range(0);
  for (auto _ : state) {
    TaskGroup group(Context::Background());
    for (int64_t i = 0; i < tasks; ++i) group.Go([] { return Error(); });
    if (group.Wait()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnJoin)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// Two fibers handing a turn back and forth: each round is a park and a wake
// on each side.
void BM_ParkWake(benchmark::State& state) {
  constexpr int kRounds = 10000;
  for (auto _ : state) {
    std::mutex mu;
    base::CondVar cv;
    int turn = 0;
    TaskGroup group(Context::Background());
    for (int side = 0; side < 2; ++side) {
      group.Go([&, side] {
        for (int i = 0; i < kRounds; ++i) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return turn % 2 == side; });
          ++turn;
          cv.notify_all();
        }
        return Error();
      });
    }
    if (group.Wait()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRounds);
}
BENCHMARK(BM_ParkWake)->UseRealTime();

// Every task waits until all have started, as a fan-out's tasks wait for AWS.
void BM_FanOutAllAlive(benchmark::State& state) {
  const auto tasks = state.range(0);
  for (auto _ : state) {
    auto [started, release] = base::WithCancel(Context::Background());
    std::atomic<int64_t> waiting{0};
    TaskGroup group(Context::Background());
    for (int64_t i = 0; i < tasks; ++i) {
      group.Go([&, started = started]() -> Error {
        if (waiting.fetch_add(1) + 1 == tasks) release();
        started.WaitDone();
        return Error();
      });
    }
    if (group.Wait()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_FanOutAllAlive)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
