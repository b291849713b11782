// Fiber stacks and workers at the process's limits: a fan-out wider than the
// limit on mappings allows guarded stacks for, a task that runs past its
// stack where no guard stops it, and workers that cannot all start. Each case
// runs in a child process, whose stack pool and scheduler start afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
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

// Starts `tasks` tasks that all wait until the last has started, with stacks
// laid out as on a kernel without guard markers whose limit on mappings is
// `limit`; exits with 0 when all completed and the process stayed under the
// limit.
[[noreturn]] void FanOutWithoutGuardMarkers(size_t limit, int tasks) {
  internal::SetStackLayoutForTesting(false, limit);
  std::atomic<int> started{0};
  std::atomic<int> completed{0};
  std::atomic<int> peak_mappings{0};
  TaskGroup group(Context::Background());
  // A task that cannot start cancels the group, and so the wait.
  auto [all_started, release] = WithCancel(group.context());
  for (int i = 0; i < tasks; ++i) {
    group.Go([&, all_started = all_started]() -> Error {
      if (started.fetch_add(1) + 1 == tasks) {
        peak_mappings = MappingsOfThisProcess();
        release();
      }
      all_started.WaitDone();
      completed.fetch_add(1);
      return Error();
    });
  }
  if (Error err = group.Wait()) ExitChild(false, err.Message());
  if (completed.load() != tasks) {
    ExitChild(false, std::to_string(completed.load()) + " of the tasks completed");
  }
  ExitChild(static_cast<size_t>(peak_mappings.load()) < limit,
            std::to_string(peak_mappings.load()) + " mappings with every task alive");
}

TEST(FiberStacksTest, WideFanOutWithoutGuardMarkersCompletesUnderTheMappingLimit) {
  // Two mappings a guarded stack would allow some 32,000 tasks under the
  // default limit; a request over 36 regions and 1,000 accounts has more
  // alive at once.
  struct Case {
    const char* name;
    size_t limit;
    int tasks;
  };
  const Case cases[] = {
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps a large shadow state per task.
    {"default limit", 65530, 40000},
#endif
    {"low limit", 4096, 2500},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(FanOutWithoutGuardMarkers(c.limit, c.tasks), testing::ExitedWithCode(0), "");
  }
}
#endif

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// Calls itself until its frame lies below `floor`, writing each frame.
[[gnu::noinline]] int DescendBelow(uintptr_t floor, int depth) {
  volatile char frame[128];
  frame[0] = static_cast<char>(depth);
  if (reinterpret_cast<uintptr_t>(&frame[0]) > floor) {
    return DescendBelow(floor, depth + 1) + frame[0];
  }
  return frame[0];
}

TEST(FiberStacksDeathTest, TaskPastTheEndOfAnUnguardedStackStopsTheProcess) {
  // Sanitizers move locals off the stack; the plain build shows the check.
  // With no room for guarded stacks under the limit, a task that runs 2 KiB
  // past its 256 KiB and then waits is stopped, not left running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        internal::SetStackLayoutForTesting(false, 0);
        TaskGroup group(Context::Background());
        group.Go([] {
          volatile char top = 0;
          (void)DescendBelow(reinterpret_cast<uintptr_t>(&top) - 258 * 1024, top);
          return Context::Background().SleepFor(1ms);
        });
        (void)group.Wait();
      },
      "ran past the end of its stack");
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
