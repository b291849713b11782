#include "base/timer_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread.h"

namespace base::internal {

// With nothing to run, the thread still looks again after this long, so a
// timer due later than that needs no wake-up: calls that add a deadline to
// an empty queue and remove it a moment later (most of them) cost the thread
// nothing.
constexpr std::chrono::seconds kIdleHorizon{10};

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries;
  uint64_t next_id = 1;
  bool started = false;
  // When the sleeping thread wakes by itself; min() while it is awake (it
  // looks at the entries again before it sleeps).
  Clock::time_point sleeping_until = Clock::time_point::min();
};

TimerQueue& TimerQueue::Get() {
  static TimerQueue* queue = new TimerQueue();  // lives until exit
  return *queue;
}

TimerQueue::Impl* TimerQueue::impl() {
  static Impl* impl = new Impl();  // lives until exit, like the thread using it
  return impl;
}

Result<uint64_t> TimerQueue::Add(Clock::time_point when, std::function<void()> fn) {
  Impl& q = *impl();
  std::lock_guard lock(q.mu);
  if (!q.started) {
    // Nothing is queued before the thread runs: an entry nobody would fire
    // could outlive what it points to (a fiber's wait) and run much later.
    if (Error err = StartDetachedThread("timers", [this] { Run(); })) return Fail(err);
    q.started = true;
  }
  uint64_t id = q.next_id++;
  q.entries.emplace(std::make_pair(when, id), std::move(fn));
  // The thread only needs waking when this entry is due before it wakes.
  if (when < q.sleeping_until) q.cv.notify_one();
  return id;
}

void TimerQueue::Remove(Clock::time_point when, uint64_t id) {
  Impl& q = *impl();
  std::lock_guard lock(q.mu);
  q.entries.erase(std::make_pair(when, id));
}

void TimerQueue::Run() {
  Impl& q = *impl();
  std::unique_lock lock(q.mu);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (q.entries.empty()) {
      q.sleeping_until = now + kIdleHorizon;
      q.cv.wait_until(lock, q.sleeping_until);
      q.sleeping_until = Clock::time_point::min();
      continue;
    }
    auto it = q.entries.begin();
    // A copy: the entry may be removed while this thread waits.
    const Clock::time_point when = it->first.first;
    if (now < when) {
      q.sleeping_until = std::min(when, now + kIdleHorizon);
      q.cv.wait_until(lock, q.sleeping_until);
      q.sleeping_until = Clock::time_point::min();
      continue;
    }
    auto fn = std::move(it->second);
    q.entries.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;  // release what it held outside the lock
    lock.lock();
  }
}

}  // namespace base::internal
