#include "base/detached.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.h"

namespace base {

namespace {

class IdleThreads {
 public:
  static IdleThreads& Get() {
    static IdleThreads* threads = new IdleThreads();  // lives until exit
    return *threads;
  }

  Error Run(std::function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return Error();
    }
    Error err = StartDetachedThread("call", [this] { Loop(); });
    // Queued work would wait for a busy thread, maybe forever: refuse it.
    if (err) queue_.pop_back();
    return err;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // release what the work held before waiting
        lock.lock();
      }
      ++idle_;
      // A thread idle for a while ends, so a burst leaves no crowd behind.
      bool woken = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
};

}  // namespace

Error RunDetached(std::function<void()> work) { return IdleThreads::Get().Run(std::move(work)); }

}  // namespace base
