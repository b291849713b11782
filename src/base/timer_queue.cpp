#include "base/timer_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base::internal {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries;
  uint64_t next_id = 1;
  bool started = false;
};

TimerQueue& TimerQueue::Get() {
  static TimerQueue* queue = new TimerQueue();  // lives until exit
  return *queue;
}

TimerQueue::Impl* TimerQueue::impl() {
  static Impl* impl = new Impl();  // lives until exit, like the thread using it
  return impl;
}

uint64_t TimerQueue::Add(Clock::time_point when, std::function<void()> fn) {
  Impl& q = *impl();
  std::lock_guard lock(q.mu);
  uint64_t id = q.next_id++;
  auto it = q.entries.emplace(std::make_pair(when, id), std::move(fn)).first;
  if (!q.started) {
    q.started = true;
    std::thread([this] { Run(); }).detach();
  }
  // The thread sleeps until the earliest entry; it only needs waking when
  // this one comes before all others.
  if (it == q.entries.begin()) q.cv.notify_one();
  return id;
}

void TimerQueue::Remove(Clock::time_point when, uint64_t id) {
  Impl& q = *impl();
  std::lock_guard lock(q.mu);
  q.entries.erase(std::make_pair(when, id));
}

void TimerQueue::Run() {
  pthread_setname_np(pthread_self(), "timers");
  Impl& q = *impl();
  std::unique_lock lock(q.mu);
  for (;;) {
    if (q.entries.empty()) {
      q.cv.wait(lock);
      continue;
    }
    auto it = q.entries.begin();
    // A copy: the entry may be removed while this thread waits.
    const Clock::time_point when = it->first.first;
    if (Clock::now() < when) {
      q.cv.wait_until(lock, when);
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
