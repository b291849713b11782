// Fiber stacks and workers at the process's limits: a fan-out wider than the
// limit on mappings allows guarded stacks for, a task that runs past its
// stack when stacks run short, and workers that cannot all start. Each case
// runs in a child process, whose stack pool and scheduler start afresh.
#include <alloca.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fiber.h"
#include "base/task_group.h"
#include "base/thread.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Ends the child process: 0 when `ok`, else 1 with `why` on stderr.
[[noreturn]] void ExitChild(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

// ThreadSanitizer maps state of its own for every task, so the process's
// mappings there say nothing of the stacks'.
#if !defined(__SANITIZE_THREAD__)
int MappingsOfThisProcess() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) ++n;
  return n;
}

// Fans out `tasks` tasks, each of which starts `children` tasks of its own
// and waits for them, with stacks laid out as on a kernel without guard
// markers whose limit on mappings is `limit`; exits with 0 when all
// completed and the process stayed under the limit. Past what the limit
// allows guarded stacks for, tasks wait for a stack: parents holding every
// stack while their children wait must not stall the fan-out.
[[noreturn]] void FanOutWithoutGuardMarkers(size_t limit, int tasks, int children) {
  internal::SetStackLayoutForTesting(false, limit);
  std::atomic<int> started{0};
  std::atomic<int> completed{0};
  std::atomic<int> peak_mappings{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < tasks; ++i) {
    group.Go([&]() -> Error {
      if (started.fetch_add(1) + 1 == tasks) peak_mappings = MappingsOfThisProcess();
      TaskGroup own(Context::Background());
      for (int c = 0; c < children; ++c) {
        own.Go([&] {
          completed.fetch_add(1);
          return Context::Background().SleepFor(1ms);
        });
      }
      if (Error err = own.Wait()) return err;
      completed.fetch_add(1);
      return Context::Background().SleepFor(100ms);
    });
  }
  if (Error err = group.Wait()) ExitChild(false, err.Message());
  const int want = tasks * (children + 1);
  if (completed.load() != want) {
    ExitChild(false, std::to_string(completed.load()) + " of " + std::to_string(want) +
                         " tasks completed");
  }
  ExitChild(static_cast<size_t>(peak_mappings.load()) < limit,
            std::to_string(peak_mappings.load()) + " mappings at the widest");
}

TEST(FiberStacksTest, WideFanOutWithoutGuardMarkersCompletesUnderTheMappingLimit) {
  // Two mappings a guarded stack allow some 24,500 stacks under the default
  // limit; a request over 36 regions and 1,000 accounts starts more tasks
  // than that at once.
  struct Case {
    const char* name;
    size_t limit;
    int tasks;
    int children;
  };
  const Case cases[] = {
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps a large shadow state per task.
    {"default limit", 65530, 40000, 0},
#endif
    {"low limit", 4096, 2500, 0},
    {"every stack held by a parent", 4096, 2000, 2},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(FanOutWithoutGuardMarkers(c.limit, c.tasks, c.children), testing::ExitedWithCode(0),
                "");
  }
}
#endif

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// Writes zeros from `bytes` below its caller's frame upwards, as a large
// zero-initialised buffer does.
[[gnu::noinline]] void ZeroBelow(size_t bytes) {
  char* buf = static_cast<char*>(alloca(bytes));
  std::memset(buf, 0, bytes);
  asm volatile("" : : "r"(buf) : "memory");
}

// Under a limit with room for one slab of guarded stacks, all of them in
// use, a task zeroes 320 KiB below where it starts: 64 KiB past the end of
// its stack. Exits with 0 if it got away with it.
[[noreturn]] void OverrunWhileStacksRunShort() {
  internal::SetStackLayoutForTesting(false, 96);
  auto [held, release] = WithCancel(Context::Background());
  TaskGroup holders(Context::Background());
  for (int i = 0; i < 31; ++i) {
    holders.Go([held = held] {
      held.WaitDone();
      return Error();
    });
  }
  TaskGroup outer(Context::Background());
  outer.Go([] {
    TaskGroup inner(Context::Background());
    inner.Go([] {
      ZeroBelow(320 * 1024);
      return Error();
    });
    return inner.Wait();
  });
  (void)outer.Wait();
  release();
  (void)holders.Wait();
  ExitChild(true, "");
}

TEST(FiberStacksDeathTest, TaskPastTheEndOfItsStackMeetsAGuardWhenStacksRunShort) {
  // Sanitizers move locals off the stack; the plain build shows the guard.
  // The task must fault at its stack's end, not write over what lies below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OverrunWhileStacksRunShort(), testing::KilledBySignal(SIGSEGV), "");
}
#endif

TEST(FiberStacksTest, WorkersThatCannotStartAreDoneWithout) {
  // No worker at all fails the task with the reason and the next spawn tries
  // again; a worker that cannot start leaves the others to run the tasks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailNextThreadStartsForTesting(1000);
        {
          TaskGroup group(Context::Background());
          group.Go([] { return Error(); });
          const Error err = group.Wait();
          if (!err || err.Message().rfind("cannot start a task: cannot start a thread: ", 0) != 0) {
            ExitChild(false, "no worker: " + (err ? err.Message() : std::string("no error")));
          }
        }
        FailNextThreadStartsForTesting(1);
        std::atomic<int> ran{0};
        TaskGroup group(Context::Background());
        for (int i = 0; i < 100; ++i) {
          group.Go([&] {
            ran.fetch_add(1);
            return Error();
          });
        }
        if (Error err = group.Wait()) ExitChild(false, "one worker refused: " + err.Message());
        const size_t wanted = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        ExitChild(ran.load() == 100 && FiberWorkerCount() == wanted - 1,
                  std::to_string(ran.load()) + " tasks ran on " +
                      std::to_string(FiberWorkerCount()) + " workers");
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
