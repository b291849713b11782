/*
 * Runs task groups through success, failure, cancellation, nested starts, exceptions and refused
 * starts, and checks what Wait hands back. Tasks capture the test's locals by reference, so Wait
 * must return before those are read or destroyed. The hour-long sleeps end early only through
 * cancellation, so a group that fails to cancel its tasks stalls the test.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fiber.h"
#include "base/format.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, AllSucceed) {
  TaskGroup g(Context::Background());
  std::atomic<int> n{0};
  for (int i = 0; i < 50; ++i)
    g.Go([&] {
      n++;
      return Error();
    });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(n.load(), 50);
  EXPECT_TRUE(g.context().Done());  // cancelled when the group ends
}

TEST(TaskGroupTest, FirstFailureWinsAndCancelsTheOthers) {
  TaskGroup g(Context::Background());
  Error first = Error::New("first");
  std::atomic<int> cancelled{0};
  g.Go([&] { return first; });
  for (int i = 0; i < 10; ++i) {
    g.Go([&]() -> Error {
      Error err = g.context().SleepFor(1h);
      if (err) cancelled++;
      // Fail after the first one has been recorded.
      return Errorf("later failure: %w", err);
    });
  }
  Error err = g.Wait();
  // The ten later errors wrap the cancellation that the first failure caused, so they must not
  // replace it.
  EXPECT_TRUE(err.SameAs(first));
  EXPECT_EQ(cancelled.load(), 10);
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  g.Go([&] { return g.context().SleepFor(1h); });
  // Gives the task time to fall asleep, so that cancel() has to wake a waiter.
  std::this_thread::sleep_for(10ms);
  cancel();
  EXPECT_TRUE(Is(g.Wait(), Canceled()));
}

TEST(TaskGroupTest, TasksStartTasks) {
  TaskGroup g(Context::Background());
  std::atomic<int> n{0};
  std::function<Error(int)> spawn = [&](int depth) -> Error {
    n++;
    if (depth < 3) {
      // The copy of depth is needed because this call may return before the child runs. The
      // calling task is itself unfinished while it adds children, so Wait cannot see the group as
      // complete too early.
      for (int i = 0; i < 3; ++i) g.Go([&, depth] { return spawn(depth + 1); });
    }
    return Error();
  };
  g.Go([&] { return spawn(0); });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(n.load(), 1 + 3 + 9 + 27);
}

TEST(TaskGroupTest, ExceptionReachesTheWaiter) {
  TaskGroup g(Context::Background());
  std::atomic<bool> other_ended{false};
  g.Go([]() -> Error { throw std::runtime_error("deep fault"); });
  g.Go([&] {
    (void)g.context().SleepFor(1h);  // cut short when the fault cancels the group
    other_ended = true;
    return Error();
  });
  EXPECT_THROW(g.Wait(), std::runtime_error);
  EXPECT_TRUE(other_ended.load());
}

TEST(TaskGroupTest, ATaskThatCannotStartIsReportedOrFailsTheGroup) {
  // The third of five starts is refused. With a refusal handler it hears
  // why and the group goes on; without one the group fails with the reason.
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "handled" : "not handled");
    std::atomic<int> starts{0};
    // Counts start attempts from 1 and refuses just the third.
    internal::RefuseTaskStartsForTesting([&] { return ++starts == 3; });
    TaskGroup g(Context::Background());
    std::atomic<int> ran{0};
    std::vector<std::string> refusals;
    for (int i = 0; i < 5; ++i) {
      // After an unhandled refusal, tasks may find the group cancelled and return the context's
      // error, which must not displace the refusal's reason. When handled, the context stays live
      // and 5 - 1 = 4 tasks run.
      auto task = [&] { return g.context().Done() ? g.context().Err() : (ran++, Error()); };
      if (handled) {
        g.Go(task, [&](const Error& err) { refusals.push_back(err.Message()); });
      } else {
        g.Go(task);
      }
    }
    const Error err = g.Wait();
    // The hook refers to this iteration's starts, so it must be removed before that goes out of
    // scope.
    internal::RefuseTaskStartsForTesting(nullptr);
    const std::string reason = "cannot start a task: cannot map a fiber stack: ";
    if (handled) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(ran.load(), 4);
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_TRUE(refusals[0].starts_with(reason)) << refusals[0];
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(reason)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace base
