// Fibers and the waits built on them: waiting suspends a fiber without
// holding its worker, wake-ups are never lost, and timed waits time out.
#include "base/fiber.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/handoff_queue.h"
#include "base/task_group.h"

namespace base {
namespace {

using namespace std::chrono_literals;

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs `fn` on a fiber and waits for it from this thread.
void OnAFiber(const std::function<void()>& fn) {
  TaskGroup group(Context::Background());
  group.Go([&] {
    EXPECT_TRUE(OnFiber());
    fn();
    return Error();
  });
  ASSERT_FALSE(group.Wait());
}

// Sanitizers keep a large shadow state per task; fewer tasks still show the
// point there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kManyTasks = 2000;
#else
constexpr int kManyTasks = 20000;
#endif

TEST(FiberTest, WaitingTasksHoldNoThread) {
  // Far more sleeping tasks than a process could have threads for: they all
  // wait at once, and the thread count stays at the scheduler's few.
  constexpr int kTasks = kManyTasks;
  (void)FiberWorkerCount();  // the scheduler's threads are part of the baseline
  const int before = ThreadsOfThisProcess();
  std::atomic<int> asleep{0};
  std::atomic<int> peak_threads{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < kTasks; ++i) {
    group.Go([&]() -> Error {
      if (asleep.fetch_add(1) + 1 == kTasks) peak_threads = ThreadsOfThisProcess();
      return group.context().SleepFor(200ms);
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(asleep.load(), kTasks);
  // The timer thread may be new.
  EXPECT_LE(peak_threads.load(), before + 1) << "threads while every task waited";
  // A fiber's last bookkeeping follows the end of its task by a moment.
  for (int i = 0; i < 1000 && LiveFibers() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(LiveFibers(), 0);
}

TEST(FiberTest, NestedGroupsAndHandOffsKeepOrder) {
  // A collector fiber takes items from sender fibers, one sender at a time so
  // the order is known, from inside a group that itself runs on a fiber.
  OnAFiber([] {
    HandoffQueue<int> queue;
    std::vector<int> got;
    TaskGroup collector(Context::Background());
    collector.Go([&] {
      while (auto v = queue.Receive()) got.push_back(*v);
      return Error();
    });
    for (int i = 0; i < 100; ++i) {
      TaskGroup senders(Context::Background());
      senders.Go([&, i] { return queue.Send(senders.context(), i); });
      EXPECT_FALSE(senders.Wait());
    }
    queue.Close();
    EXPECT_FALSE(collector.Wait());
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  });
}

TEST(FiberTest, PingPongLosesNoWakeUp) {
  // Two fibers hand a turn back and forth; a wake-up that raced with the
  // other side's park would hang this.
  constexpr int kRounds = kManyTasks;
  std::mutex mu;
  CondVar cv;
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
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(turn, 2 * kRounds);
}

TEST(FiberTest, ThreadsAndFibersWakeEachOther) {
  std::mutex mu;
  CondVar cv;
  bool from_thread = false, from_fiber = false;
  TaskGroup group(Context::Background());
  group.Go([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return from_thread; });
    from_fiber = true;
    cv.notify_all();
    return Error();
  });
  std::thread t([&] {
    std::unique_lock lock(mu);
    from_thread = true;
    cv.notify_all();
    cv.wait(lock, [&] { return from_fiber; });
  });
  t.join();
  EXPECT_FALSE(group.Wait());
}

TEST(FiberTest, TimedWaitsTimeOutAndWakeEarly) {
  struct Case {
    const char* name;
    bool notify;
    std::cv_status want;
  };
  for (const Case& c : {Case{"timeout", false, std::cv_status::timeout},
                        Case{"notified", true, std::cv_status::no_timeout}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    CondVar cv;
    bool waiting = false;
    std::cv_status got{};
    TaskGroup group(Context::Background());
    group.Go([&] {
      std::unique_lock lock(mu);
      waiting = true;
      // Long enough that a notification always comes first when sent.
      got = cv.wait_until(lock, CondVar::Clock::now() + (c.notify ? 60s : 20ms));
      return Error();
    });
    if (c.notify) {
      for (;;) {
        std::lock_guard lock(mu);
        if (waiting) break;
      }
      std::lock_guard lock(mu);
      cv.notify_one();
    }
    EXPECT_FALSE(group.Wait());
    EXPECT_EQ(got, c.want);
  }
}

TEST(FiberTest, CancelWakesASleepingFiber) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup group(Context::Background());
  Error slept;
  group.Go([&, ctx = ctx] {
    slept = ctx.SleepFor(1h);
    return Error();
  });
  std::this_thread::sleep_for(10ms);
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_TRUE(Is(slept, Canceled()));
}

#if !defined(__SANITIZE_ADDRESS__)
// Touches 32 KiB of stack, notes where they lie, and waits below them.
[[gnu::noinline]] void WaitDeep(char** deep_part) {
  volatile char buf[32 * 1024];
  for (size_t i = 0; i < sizeof buf; i += 512) buf[i] = 1;
  *deep_part = const_cast<char*>(&buf[0]);
  (void)Context::Background().SleepFor(1ms);
  buf[0] = buf[sizeof buf - 1];
}

[[gnu::noinline]] int TouchDeep() {
  volatile char buf[32 * 1024];
  for (size_t i = 0; i < sizeof buf; i += 512) buf[i] = static_cast<char>(i / 512);
  int sum = 0;
  for (size_t i = 0; i < sizeof buf; i += 512) sum += buf[i];
  return sum;
}

// Resident pages in the page-aligned part of [from, from + bytes).
int ResidentPages(const char* from, size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(from) + bytes) & ~(page - 1);
  std::vector<unsigned char> vec((hi - lo) / page);
  if (mincore(reinterpret_cast<void*>(lo), hi - lo, vec.data()) != 0) return -1;
  int n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

TEST(FiberTest, ManyTasksWaitingHighGiveBackTheStackTheyUsedDeeper) {
  // A fan-out's tasks wait deep in their calls, then high up (a fetcher
  // joining its own tasks). While a thousand or more wait, the pages below
  // the high wait go back to the system; what the frames above hold stays,
  // and a deeper call afterwards gets fresh pages.
  constexpr int kTasks = 1100;
  // Every task's waits come while all of them are in flight: none starts
  // waiting before all have started, none ends before all have checked.
  auto [started, start] = WithCancel(Context::Background());
  auto [checked, finish] = WithCancel(Context::Background());
  std::atomic<int> done_checking{0};
  std::atomic<int> released{0};
  std::atomic<int> intact{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < kTasks; ++i) {
    group.Go([&, i, started = started, checked = checked]() -> Error {
      const uint64_t mark = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
      uint64_t canary[16];
      for (auto& c : canary) c = mark;
      (void)started.SleepFor(1h);
      char* deep = nullptr;
      WaitDeep(&deep);
      (void)Context::Background().SleepFor(1ms);
      // The lower half of what WaitDeep touched lies far below that wait.
      if (ResidentPages(deep, 16 * 1024) == 0) released.fetch_add(1);
      bool ok = TouchDeep() > 0;
      for (auto c : canary) ok = ok && c == mark;
      if (ok) intact.fetch_add(1);
      done_checking.fetch_add(1);
      (void)checked.SleepFor(1h);
      return Error();
    });
  }
  start();
  for (int i = 0; i < 20000 && done_checking.load() < kTasks; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  finish();
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(released.load(), kTasks);
  EXPECT_EQ(intact.load(), kTasks);
}
#endif

TEST(FiberTest, RunBlockingFreesTheWorker) {
  // Every worker runs a fiber that blocks in RunBlocking until one more
  // fiber, which needs a free worker, has run.
  const size_t workers = FiberWorkerCount();
  std::atomic<bool> last_ran{false};
  TaskGroup group(Context::Background());
  for (size_t i = 0; i < workers; ++i) {
    group.Go([&] {
      RunBlocking([&] {
        while (!last_ran) std::this_thread::sleep_for(1ms);
      });
      return Error();
    });
  }
  group.Go([&] {
    last_ran = true;
    return Error();
  });
  EXPECT_FALSE(group.Wait());
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// Where the overflowing fiber started: its stack's top, within a few frames.
char* g_fiber_top = nullptr;

void OnOverflow(int, siginfo_t* info, void*) {
  auto* addr = static_cast<char*>(info->si_addr);
  // The guard page lies just below the fiber's 256 KiB. Without one, the
  // overflow would run on through the next stack of the slab and fault a
  // whole stack lower, or not at all.
  const bool guard = addr < g_fiber_top - 240 * 1024 && addr > g_fiber_top - 272 * 1024;
  const char* msg = guard ? "fault in the guard page\n" : "fault elsewhere\n";
  (void)!write(STDERR_FILENO, msg, std::strlen(msg));
  _exit(guard ? 3 : 4);
}

int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 20)) return 0;
  return Recurse(depth + 1) + frame[0];
}

TEST(FiberDeathTest, StackOverflowFaultsInTheGuardPage) {
  // Sanitizers move locals and catch the fault first; the plain build shows
  // where a fiber's stack ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OnAFiber([] {
          char top;
          g_fiber_top = &top;
          // The handler runs on a stack of its own on this worker thread.
          static char alt[64 * 1024];
          stack_t ss{};
          ss.ss_sp = alt;
          ss.ss_size = sizeof alt;
          sigaltstack(&ss, nullptr);
          struct sigaction sa {};
          sa.sa_sigaction = OnOverflow;
          sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
          sigaction(SIGSEGV, &sa, nullptr);
          (void)Recurse(0);
        });
      },
      testing::ExitedWithCode(3), "fault in the guard page");
}
#endif

}  // namespace
}  // namespace base
