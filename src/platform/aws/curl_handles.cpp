/*
 * Spare handles form a mutex-guarded stack: the last one given back is reused first.
 */
#include "platform/aws/curl_handles.h"

#include <utility>

namespace platform::aws {

CurlEasy HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CurlEasy h = std::move(idle_.back());
      idle_.pop_back();
      // Options set for the previous request would otherwise carry over into the next.
      C().easy_reset(h.get());
      return h;
    }
  }
  return CurlEasy(C().easy_init());
}

void HandlePool::Give(CurlEasy h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
}

size_t HandlePool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void HandlePool::Trim(size_t keep) {
  // Declared before the lock, so destroyed after it: handle cleanup runs with the mutex released.
  std::vector<CurlEasy> drop;
  std::lock_guard lock(mu_);
  while (idle_.size() > keep) {
    drop.push_back(std::move(idle_.back()));
    idle_.pop_back();
  }
}

}  // namespace platform::aws
