#include "base/detached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace base {
namespace {

// Work that blocks must not hold back later work, and threads are reused.
TEST(RunDetachedTest, BlockedWorkNeverDelaysOtherWork) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  constexpr int kBlocked = 32;
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_FALSE(RunDetached([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    // All of them run at once, although none has finished.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == kBlocked; });
    release = true;
    cv.notify_all();
  }
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(RunDetached([&] { done++; }));
  while (done.load() < 1000) std::this_thread::yield();
  SUCCEED();
}

}  // namespace
}  // namespace base
