// The concurrency core feeds the profiles: tasks become trace spans on tracks
// of their own, and their waits land in the block profile.
#include "runtime/profiling/core_profiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/core_hooks.h"
#include "base/handoff_queue.h"
#include "base/task_group.h"
#include "runtime/profiling/contention.h"
#include "runtime/profiling/trace.h"

namespace runtime::profiling {
namespace {

using namespace std::chrono_literals;

TEST(CoreProfiling, TasksAreSpansAndTheirWaitsAreBlockEvents) {
  InstallCoreProfiling();
  SetBlockProfileRate(1);
  int64_t blocked_before = 0;
  for (const auto& r : BlockRecords()) blocked_before += r.count;

  std::atomic<bool> stop{false};
  base::Result<std::string> trace;
  std::thread tracer([&] { trace = CollectTrace(30s, [&] { return stop.load(); }); });
  while (!base::SpansWanted()) std::this_thread::sleep_for(1ms);

  // Three senders hand off to one collector: each send waits for it.
  base::HandoffQueue<int> queue;
  int received = 0;
  {
    base::TaskGroup collector(base::Context::Background());
    collector.Go([&] {
      while (queue.Receive()) ++received;
      return base::Error();
    });
    base::TaskGroup senders(base::Context::Background());
    for (int i = 0; i < 3; ++i) {
      senders.Go([&, i] {
        std::this_thread::sleep_for(5ms);
        return queue.Send(senders.context(), i);
      });
    }
    EXPECT_FALSE(senders.Wait());
    queue.Close();
    EXPECT_FALSE(collector.Wait());
  }
  stop = true;
  tracer.join();
  base::InstallCoreHooks(nullptr);
  SetBlockProfileRate(0);

  EXPECT_EQ(received, 3);
  ASSERT_TRUE(trace) << trace.error().Message();
  size_t spans = 0;
  for (size_t at = 0;
       (at = trace->find(R"("name":"task","cat":"discovery")", at)) != std::string::npos; ++at) {
    ++spans;
  }
  EXPECT_EQ(spans, 4u) << *trace;
  int64_t blocked_after = 0;
  for (const auto& r : BlockRecords()) blocked_after += r.count;
  EXPECT_GT(blocked_after, blocked_before);
}

}  // namespace
}  // namespace runtime::profiling
