#include "base/cond_var.h"

#include <optional>

#include "base/core_hooks.h"
#include "base/fiber.h"
#include "base/timer_queue.h"

namespace base {

struct CondVar::Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool signaled = false;
  internal::ParkTicket ticket;                    // a fiber's
  std::optional<std::condition_variable> thread;  // a thread's, on CondVar::mu_
};

void CondVar::PushLocked(Waiter* w) {
  w->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void CondVar::RemoveLocked(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
}

void CondVar::WakeLocked(Waiter* w) {
  RemoveLocked(w);
  w->signaled = true;
  // Still under mu_: the waiter cannot return (and take its frame with it)
  // before it has taken mu_ itself.
  if (w->thread) {
    w->thread->notify_one();
  } else {
    internal::Unpark(w->ticket);
  }
}

void CondVar::notify_one() {
  std::lock_guard g(mu_);
  if (head_ != nullptr) WakeLocked(head_);
}

void CondVar::notify_all() {
  std::lock_guard g(mu_);
  while (head_ != nullptr) WakeLocked(head_);
}

namespace {

// Takes the caller's lock back after a wait, telling a profiler when another
// holder made it wait.
void Relock(std::unique_lock<std::mutex>& lock, const CoreHooks* hooks) {
  if (hooks == nullptr || hooks->contended == nullptr) {
    lock.lock();
    return;
  }
  if (lock.try_lock()) return;
  const auto start = CondVar::Clock::now();
  lock.lock();
  hooks->contended(CondVar::Clock::now() - start);
}

}  // namespace

std::cv_status CondVar::Wait(std::unique_lock<std::mutex>& lock, const Clock::time_point* when) {
  const CoreHooks* hooks = InstalledCoreHooks();
  const bool timed = hooks != nullptr && hooks->waited != nullptr;
  const Clock::time_point start = timed ? Clock::now() : Clock::time_point();
  std::cv_status status = WaitUnobserved(lock, when, hooks);
  if (timed) hooks->waited(Clock::now() - start);
  return status;
}

std::cv_status CondVar::WaitUnobserved(std::unique_lock<std::mutex>& lock,
                                       const Clock::time_point* when, const CoreHooks* hooks) {
  Waiter w;
  bool on_fiber = OnFiber();
  uint64_t timer = 0;
  if (on_fiber) {
    w.ticket = internal::PrepareToPark();
    if (when != nullptr) {
      // The timer may fire before the fiber parks: the wake-up is kept.
      internal::Fiber* f = w.ticket.fiber;
      internal::RetainFiber(f);
      std::shared_ptr<internal::Fiber> hold(f, internal::ReleaseFiber);
      auto added = internal::TimerQueue::Get().Add(
          *when, [hold = std::move(hold), ticket = w.ticket] { internal::Unpark(ticket); });
      if (added) {
        timer = *added;
      } else {
        // Without a timer thread nothing would end the wait on time: this
        // one wait holds its worker like a thread's would, rather than
        // failing or never timing out. The unused ticket is simply dropped.
        on_fiber = false;
      }
    }
  }
  if (!on_fiber) {
    w.thread.emplace();
    std::unique_lock g(mu_);
    PushLocked(&w);
    lock.unlock();
    while (!w.signaled) {
      if (when == nullptr) {
        w.thread->wait(g);
      } else if (w.thread->wait_until(g, *when) == std::cv_status::timeout) {
        break;
      }
    }
    const bool signaled = w.signaled;
    if (!signaled) RemoveLocked(&w);
    g.unlock();
    Relock(lock, hooks);
    return signaled ? std::cv_status::no_timeout : std::cv_status::timeout;
  }

  {
    std::lock_guard g(mu_);
    PushLocked(&w);
  }
  // Unlocking before parking is safe: a wake that comes before the fiber is
  // off its stack is remembered and resumes it right after.
  lock.unlock();
  internal::Park(w.ticket);
  bool signaled;
  {
    std::lock_guard g(mu_);
    signaled = w.signaled;
    if (!signaled) RemoveLocked(&w);
  }
  if (timer != 0) internal::TimerQueue::Get().Remove(*when, timer);
  Relock(lock, hooks);
  return signaled ? std::cv_status::no_timeout : std::cv_status::timeout;
}

}  // namespace base
