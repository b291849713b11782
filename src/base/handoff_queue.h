// A queue of capacity zero between tasks: a sender waits until the one
// collector takes its item (or its context is done). The collector receives
// until the queue is closed, which happens only after every sender ended.
// Waiting on either side suspends a fiber instead of holding its thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

template <class T>
class HandoffQueue {
 public:
  HandoffQueue() = default;
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Blocks until the collector took `value` (null error) or `ctx` is done
  // first (the context's error; the value is then not delivered).
  Error Send(const Context& ctx, T value) {
    Waiter waiter;
    // Declared after the waiter and before the lock: the lock is released
    // first, then the registration, and the waiter outlives both.
    DoneRegistration reg = ctx.OnDone([this, &waiter] {
      std::lock_guard lock(mu_);
      waiter.cv.notify_one();
    });
    std::unique_lock lock(mu_);
    if (closed_) return failure_ ? failure_ : Error::New("send on closed hand-off queue");
    if (ctx.Done()) return ctx.Err();
    pending_.push_back({std::move(value), &waiter});
    receiver_cv_.notify_one();
    for (;;) {
      if (waiter.taken) return Error();
      if (failure_) return failure_;  // CloseWithError dropped the item
      if (ctx.Done()) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (it->waiter == &waiter) {
            pending_.erase(it);
            break;
          }
        }
        return ctx.Err();
      }
      waiter.cv.wait(lock);
    }
  }

  // Blocks until the collector took `value`, whatever any context says. The
  // value is dropped when the queue is closed or fails first.
  void SendUnwatched(T value) {
    Waiter waiter;
    std::unique_lock lock(mu_);
    if (closed_) return;
    pending_.push_back({std::move(value), &waiter});
    receiver_cv_.notify_one();
    waiter.cv.wait(lock, [&] { return waiter.taken || failure_; });
  }

  // The next item, or nullopt once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    receiver_cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return std::nullopt;
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    p.waiter->taken = true;
    p.waiter->cv.notify_one();
    return std::move(p.value);
  }

  // Ends the collector's receiving once pending items are taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    receiver_cv_.notify_all();
  }

  // For a collector that cannot run (its task did not start): closes the
  // queue, drops what is pending, and every send, waiting or later, returns
  // `err` instead of waiting for a collector that never comes.
  void CloseWithError(Error err) {
    std::lock_guard lock(mu_);
    closed_ = true;
    failure_ = std::move(err);
    for (Pending& p : pending_) p.waiter->cv.notify_one();
    pending_.clear();
    receiver_cv_.notify_all();
  }

 private:
  struct Waiter {
    bool taken = false;
    CondVar cv;
  };
  struct Pending {
    T value;
    Waiter* waiter;
  };

  std::mutex mu_;
  CondVar receiver_cv_;
  std::deque<Pending> pending_;
  bool closed_ = false;
  Error failure_;  // set by CloseWithError
};

}  // namespace base
