// A condition variable that works for fibers and threads alike: a fiber that
// waits is suspended and frees its worker thread, a thread that waits blocks.
// Same contract as std::condition_variable with std::mutex (spurious wake-ups
// allowed; notify with or without the mutex held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

struct CoreHooks;

class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(std::unique_lock<std::mutex>& lock) { Wait(lock, nullptr); }
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) Wait(lock, nullptr);
  }

  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point when) {
    return Wait(lock, &when);
  }
  // True when `pred` holds, false when `when` passed first.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point when, Pred pred) {
    while (!pred()) {
      if (Wait(lock, &when) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d,
                Pred pred) {
    return wait_until(lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(d), pred);
  }

  void notify_one();
  void notify_all();

 private:
  struct Waiter;
  std::cv_status Wait(std::unique_lock<std::mutex>& lock, const Clock::time_point* when);
  std::cv_status WaitUnobserved(std::unique_lock<std::mutex>& lock, const Clock::time_point* when,
                                const CoreHooks* hooks);
  void PushLocked(Waiter* w);
  void RemoveLocked(Waiter* w);
  void WakeLocked(Waiter* w);

  std::mutex mu_;  // guards the list of waiters
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace base
