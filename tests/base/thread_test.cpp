#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

namespace base {
namespace {

TEST(StartThreadTest, RunsTheWorkOnANamedThread) {
  std::string seen;
  auto t = StartThread("a-rather-long-thread-name", [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(seen, "a-rather-long-t");
}

// A refused start is an error value naming the reason, the work never runs,
// and the next start succeeds again.
TEST(StartThreadTest, RefusedStartIsAnErrorAndLaterStartsWork) {
  std::atomic<int> ran{0};
  FailNextThreadStartsForTesting(2);
  auto joinable = StartThread("t", [&] { ++ran; });
  ASSERT_FALSE(joinable.has_value());
  EXPECT_EQ(joinable.error().Message(), "cannot start a thread: Resource temporarily unavailable");
  Error detached = StartDetachedThread("t", [&] { ++ran; });
  ASSERT_TRUE(detached);
  auto again = StartThread("t", [&] { ++ran; });
  ASSERT_TRUE(again.has_value());
  again->join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace base
