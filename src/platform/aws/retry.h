// The state of the two retry modes. Standard: a retry quota per client that
// retries spend and successes refill, so that a service in trouble is not
// hammered with retries. Adaptive: standard plus a client-side rate limiter
// that throttling answers turn on and slow down (CUBIC: cut to 70% of the
// measured rate on a throttle, then grow back along a cubic curve).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace platform::aws {

enum class RetryMode { kStandard, kAdaptive };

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

// Adaptive limiters shared by the clients made from one configuration: one
// per service, region and scope (the account the clients work in), because
// AWS throttles per account, region and API, and clients here live for one
// call only.
class AdaptiveRateLimiters {
 public:
  std::shared_ptr<AdaptiveRateLimiter> For(std::string_view service, std::string_view region,
                                           std::string_view scope);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AdaptiveRateLimiter>, std::less<>> limiters_;
};

}  // namespace platform::aws
