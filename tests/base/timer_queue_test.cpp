// The timer thread when it cannot start: deadlines and timed waits that come
// while threads are refused still end, and once threads can start again the
// next timer starts the thread and fires. Each case runs in a fresh process,
// since the timer thread is the process's one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/task_group.h"
#include "base/thread.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// Two ways a thread start is refused: the seam, and a limit on the address
// space too tight for a thread's stack (a real refusal by the system).
struct Refusal {
  const char* name;
  void (*refuse)();
  void (*allow)();
};

rlimit g_saved_as{};

size_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

const Refusal kRefusals[] = {
    {"seam", [] { FailNextThreadStartsForTesting(1); }, [] { FailNextThreadStartsForTesting(0); }},
    {"address space",
     [] {
       getrlimit(RLIMIT_AS, &g_saved_as);
       // Room for small allocations, none for a thread's stack.
       rlimit tight = g_saved_as;
       tight.rlim_cur = AddressSpaceInUse() + (1 << 20);
       setrlimit(RLIMIT_AS, &tight);
     },
     [] { setrlimit(RLIMIT_AS, &g_saved_as); }},
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

// Runs in the child; exits 0 after printing "timers ok".
[[noreturn]] void TimersSurviveARefusedStart(const Refusal& r) {
  alarm(60);  // a hang is a failure, not a stuck suite

  r.refuse();
  auto [refused, cancel_refused] = WithTimeout(Context::Background(), std::chrono::hours(1));
  r.allow();
  if (!refused.Done()) Fail("a deadline that cannot be kept left its context running");
  if (refused.Cause().Message().find("cannot start a thread") == std::string::npos) {
    Fail("the context's cause does not say why");
  }

  TaskGroup group(Context::Background());
  group.Go([&r] {
    std::mutex mu;
    CondVar cv;
    std::unique_lock lock(mu);
    r.refuse();
    const auto status = cv.wait_until(lock, CondVar::Clock::now() + milliseconds(20));
    r.allow();
    if (status != std::cv_status::timeout)
      return Error::New("a fiber's timed wait did not time out");
    // Nothing of the wait is left behind on the condition variable.
    cv.notify_all();
    // The thread starts with this wait's timer.
    if (cv.wait_until(lock, CondVar::Clock::now() + milliseconds(20)) != std::cv_status::timeout) {
      return Error::New("a later timed wait did not time out");
    }
    return Error();
  });
  if (Error err = group.Wait()) Fail(err.Message().c_str());

  auto [later, cancel_later] = WithTimeout(Context::Background(), milliseconds(20));
  later.WaitDone();
  if (!Is(later.Err(), DeadlineExceeded())) Fail("a later deadline ended otherwise");
  std::fprintf(stderr, "timers ok\n");
  std::_Exit(0);
}

TEST(TimerQueueDeathTest, ARefusedStartIsRetriedAndLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Refusal& r : kRefusals) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of address space up front.
    if (std::string(r.name) == "address space") continue;
#endif
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(TimersSurviveARefusedStart(r), testing::ExitedWithCode(0), "timers ok");
  }
}

}  // namespace
}  // namespace base
