/*
 * Checks how cancellation, deadlines and values travel through a tree of contexts. Being done
 * passes from parent to child and never upward, the first reason for ending stays, and values are
 * looked up through the enclosing contexts. The later tests cover callbacks and sleeping,
 * including cancellation from another thread and registrations that race with it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  // A sleep that runs its full time returns a null error.
  EXPECT_FALSE(bg.SleepFor(1ms));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle of the three-level chain shows both directions at once: the grandchild
  // ends with it, the parent goes on.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), Canceled()));
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
  cancel_grandchild();
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(ContextTest, CauseIsKept) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  Error why = Error::New("host went away");
  cancel(why);
  EXPECT_TRUE(Is(ctx.Err(), Canceled()));
  // Err stays the generic Canceled whatever cause was given; the cause is kept beside it and
  // handed to children. SameAs asks for the very same error, not an equal text.
  EXPECT_TRUE(ctx.Cause().SameAs(why));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Cause().SameAs(why));
  cancel_child();
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // Nothing has called cancel yet, so only the 20 ms deadline can end this wait.
  ctx.WaitDone();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));  // the first reason stays
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  // The child asks for two hours but its parent ends after one, so the earlier deadline applies. A
  // deadline already in the past makes the context done at creation, without any wait.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded()));
  cancel_parent();
  cancel_child();
  cancel_past();
}

TEST(ContextTest, ValuesUnderPrivateKeys) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  Context ctx = WithValue(Context::Background(), kName, std::string("a"));
  // The inner value hides the outer one for the same key but does not replace it, so ctx still
  // reads "a".
  Context inner = WithValue(ctx, kName, std::string("b"));
  ASSERT_NE(inner.Value(kName), nullptr);
  EXPECT_EQ(*inner.Value(kName), "b");
  EXPECT_EQ(*ctx.Value(kName), "a");
  EXPECT_EQ(inner.Value(kOther), nullptr);
  auto [cancellable, cancel] = WithCancel(inner);
  EXPECT_EQ(*cancellable.Value(kName), "b");
  cancel();
  EXPECT_FALSE(inner.Done());
}

TEST(ContextTest, OnDoneRunsOnceAndStopsWhenReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  DoneRegistration keep = ctx.OnDone([&] { ran++; });
  DoneRegistration gone = ctx.OnDone([&] { removed++; });
  // Resetting before the cancel withdraws the callback, so removed stays at 0.
  gone.Reset();
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registering on a done context runs at once.
  DoneRegistration late = ctx.OnDone([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the cancel function. If it fires before the sleep begins, the
  // sleep still returns at once, so the outcome does not depend on timing.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  Error err = ctx.SleepFor(1h);
  t.join();
  EXPECT_TRUE(Is(err, Canceled()));
  EXPECT_LT(Clock::now() - start, 1h);
}

TEST(ContextTest, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> ran{0};
    // Sized up front so that each thread writes only its own slot and nothing is reallocated while
    // they run.
    std::vector<DoneRegistration> kept(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, ctx = ctx] {
        kept[i] = ctx.OnDone([&] { ran++; });
        // A registration that goes away while cancelling runs must not crash.
        DoneRegistration transient = ctx.OnDone([] {});
        auto [child, cancel_child] = WithCancel(ctx);
        child.WaitDone();
        cancel_child();
      });
    }
    // This races with the registrations on purpose. A callback registered before it runs during
    // the cancel and one registered later runs at once, so the total is 8 either way. It is also
    // what lets every WaitDone above return.
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load(), 8);
  }
}

}  // namespace
}  // namespace base
