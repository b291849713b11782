// The state of the two retry modes. Standard: a retry quota that retries
// spend and successes refill, so that a service in trouble is not hammered
// with retries; each client has its own, as the SDKs' retryers do, so it
// lasts one fetcher call and serves one service, region and account. Adaptive: standard plus a
// client-side rate limiter that throttling answers turn on and slow down (CUBIC: cut to 70% of the
// measured rate on a throttle, then grow back along a cubic curve).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace platform::aws {

enum class RetryMode { kStandard, kAdaptive };

// The wait before the n-th retry (n from 1): uniform in
// [0, min(cap, base * 2^(n-1))), the SDKs' "full jitter".
std::chrono::milliseconds RetryBackoff(std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, int retry);

class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  // A retry after a call that got no answer (connection failure, timeout).
  static constexpr int kNoAnswerRetryCost = 10;
  // What a success on the first attempt gives back.
  static constexpr int kSuccessIncrement = 1;

  // Takes `cost` for a retry; false, taking nothing, when too little is left.
  bool Acquire(int cost);
  // A successful attempt: gives back the cost of the retry that led to it,
  // or kSuccessIncrement when it was the first attempt (cost 0).
  void Release(int cost);
  int Available() const;

 private:
  mutable std::mutex mu_;
  int tokens_ = kCapacity;
};

class AdaptiveRateLimiter {
 public:
  // Seconds on a monotonic clock; a seam for tests.
  using Clock = std::function<double()>;
  explicit AdaptiveRateLimiter(Clock clock = {});

  // Before each attempt: returns at once until a throttle has been seen, then
  // waits for a token of the send rate. Fails only when `ctx` ends first.
  base::Error Acquire(const base::Context& ctx);
  // After each answer: whether it refused the call for throttling.
  void Update(bool throttled);

  // For tests and diagnostics.
  bool Enabled() const;
  double FillRate() const;

 private:
  double Now() const;
  void RefillLocked(double now);
  void SetRateLocked(double rate, double now);
  double MeasureLocked(double now);

  Clock clock_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  // Token bucket.
  double fill_rate_ = 0.5;
  double max_capacity_ = 1;
  double capacity_ = 0;
  double last_refill_ = -1;
  // Measured send rate: counts per half-second bucket, smoothed.
  double measured_rate_ = 0;
  double last_bucket_ = 0;
  double count_ = 0;
  // CUBIC: the rate at the last throttle and when it came.
  double last_max_rate_ = 0;
  double last_throttle_ = 0;
  double time_window_ = 0;
};

// State shared by the clients made from one configuration, one entry per
// key (adaptive mode's limiters). Clients live for one fetcher call, so the
// table is what carries the state from one call to the next; an entry that no client holds and that
// nobody has asked for in kIdleLifetime is dropped (it has nothing left to
// say by then), so keys seen once (a region or account asked for once) do
// not stay for the life of the process.
template <class T>
class SharedClientState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kIdleLifetime{15};

  // `now` is a seam for tests.
  explicit SharedClientState(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

  std::shared_ptr<T> For(std::string key) {
    const Clock::time_point now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    // A sweep at most once a minute keeps a lookup cheap.
    if (now - last_sweep_ >= std::chrono::minutes(1)) {
      last_sweep_ = now;
      std::erase_if(entries_, [&](const auto& e) {
        return e.second.state.use_count() == 1 && now - e.second.last_use >= kIdleLifetime;
      });
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      it = entries_.emplace(std::move(key), Entry{std::make_shared<T>(), now}).first;
    }
    it->second.last_use = now;
    return it->second.state;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<T> state;
    Clock::time_point last_use;
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  Clock::time_point last_sweep_{};
};

// Adaptive limiters: one per service, region and scope (the account the
// clients work in), because AWS throttles per account, region and API.
class AdaptiveRateLimiters {
 public:
  explicit AdaptiveRateLimiters(
      std::function<SharedClientState<AdaptiveRateLimiter>::Clock::time_point()> now = {})
      : table_(std::move(now)) {}
  std::shared_ptr<AdaptiveRateLimiter> For(std::string_view service, std::string_view region,
                                           std::string_view scope);
  size_t Size() const { return table_.Size(); }

 private:
  SharedClientState<AdaptiveRateLimiter> table_;
};

}  // namespace platform::aws
