#include "base/handoff_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task_group.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(HandoffQueueTest, CollectorReceivesEverythingUntilClosed) {
  HandoffQueue<int> q;
  std::vector<int> got;
  std::thread collector([&] {
    while (auto v = q.Receive()) got.push_back(*v);
  });
  {
    TaskGroup g(Context::Background());
    for (int i = 0; i < 100; ++i) g.Go([&, i] { return q.Send(g.context(), i); });
    EXPECT_FALSE(g.Wait());
  }
  q.Close();
  collector.join();
  ASSERT_EQ(got.size(), 100u);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(HandoffQueueTest, SendWaitsForTheCollector) {
  HandoffQueue<int> q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(q.Send(Context::Background(), 7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  EXPECT_EQ(q.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// The collector stops taking while senders block; cancelling the context
// releases every sender with the context's error and no task is left.
TEST(HandoffQueueTest, CancelReleasesBlockedSenders) {
  HandoffQueue<int> q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> running{0};
  std::vector<Error> errors(20);
  TaskGroup g(ctx);
  for (int i = 0; i < 20; ++i) {
    g.Go([&, i] {
      running++;
      errors[i] = q.Send(ctx, i);
      running--;
      return Error();
    });
  }
  // Take a few, then stop taking.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Receive().has_value());
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(running.load(), 0);
  int ok = 0, canceled = 0;
  for (const auto& e : errors) {
    if (!e) ok++;
    if (Is(e, Canceled())) canceled++;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(canceled, 15);
  q.Close();
  EXPECT_FALSE(q.Receive().has_value());  // nothing cancelled is delivered later
}

TEST(HandoffQueueTest, SendUnwatchedIgnoresTheContext) {
  HandoffQueue<std::string> q;
  std::thread sender([&] { q.SendUnwatched("w"); });
  EXPECT_EQ(q.Receive(), "w");
  sender.join();
}

TEST(HandoffQueueTest, SendOnDoneContextFailsAtOnce) {
  HandoffQueue<int> q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(q.Send(ctx, 1), Canceled()));
}

// A queue whose collector cannot run: senders already waiting and senders
// that come later all end, a watched send with the queue's error.
TEST(HandoffQueueTest, CloseWithErrorReleasesEverySender) {
  HandoffQueue<int> q;
  const Error failure = Error::New("cannot start a task: no memory");
  TaskGroup g(Context::Background());
  std::atomic<int> waiting{0};
  for (int i = 0; i < 4; ++i) {
    g.Go([&, i] {
      waiting++;
      if (i % 2 == 0) return q.Send(Context::Background(), i);
      q.SendUnwatched(i);
      return Error();
    });
  }
  while (waiting.load() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let them block
  q.CloseWithError(failure);
  EXPECT_TRUE(Is(g.Wait(), failure));
  EXPECT_TRUE(Is(q.Send(Context::Background(), 9), failure));
  q.SendUnwatched(9);  // returns
  EXPECT_FALSE(q.Receive().has_value());
}

}  // namespace
}  // namespace base
