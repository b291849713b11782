/*
 * Decides how long and whether AWS requests wait before being sent or retried. RetryBackoff picks
 * a random delay, RetryQuota limits retries with a shared token count, and AdaptiveRateLimiter
 * slows sending after throttling. With the limiter, Acquire is called before a request and Update
 * after its response; Update measures the rate and sets the one Acquire draws tokens at. Each
 * object guards its state with its own mutex, and methods ending in Locked expect it to be held.
 */
#include "platform/aws/retry.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace platform::aws {

namespace {

constexpr double kMinFillRate = 0.5;
constexpr double kMinCapacity = 1;
constexpr double kSmoothing = 0.8;
constexpr double kBucketsPerSecond = 2;  // half-second measuring buckets
constexpr double kBeta = 0.7;
constexpr double kScale = 0.4;
constexpr double kMaxRateGrowth = 2;  // never above twice the measured rate

// A generator per thread, seeded from the kernel. Retries run on fibers,
// whose stacks are small: std::random_device would put some 5 KiB in the
// frame of whichever call seeds first, so the seed is read directly.
std::mt19937_64& JitterSource() {
  static thread_local std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      // Only jitter depends on it: a seed that differs between threads and
      // processes is enough.
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<uintptr_t>(&seed);
    }
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace

std::chrono::milliseconds RetryBackoff(std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, int retry) {
  double ceiling = static_cast<double>(base.count());
  const auto limit = static_cast<double>(cap.count());
  // The ceiling doubles from the second retry on: base 100 ms and retry 4 give 800 ms, and the
  // delay is drawn from 0 to that. Stopping at the cap keeps a large retry count from overflowing.
  for (int i = 1; i < retry && ceiling < limit; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, limit);
  if (ceiling <= 0) return std::chrono::milliseconds(0);
  std::uniform_real_distribution<double> dist(0, ceiling);
  return std::chrono::milliseconds(static_cast<int64_t>(dist(JitterSource())));
}

bool RetryQuota::Acquire(int cost) {
  std::lock_guard lock(mu_);
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

// A positive cost gives back what Acquire took; zero or less adds the small success increment. The
// total never passes kCapacity.
void RetryQuota::Release(int cost) {
  std::lock_guard lock(mu_);
  tokens_ = std::min(kCapacity, tokens_ + (cost > 0 ? cost : kSuccessIncrement));
}

int RetryQuota::Available() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

AdaptiveRateLimiter::AdaptiveRateLimiter(Clock clock) : clock_(std::move(clock)) {
  double now = Now();
  last_bucket_ = std::floor(now * kBucketsPerSecond) / kBucketsPerSecond;
  last_throttle_ = now;
}

double AdaptiveRateLimiter::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A negative last_refill_ marks the first call, which only starts the clock; otherwise the whole
// time since the clock's origin would be credited.
void AdaptiveRateLimiter::RefillLocked(double now) {
  if (last_refill_ < 0) {
    last_refill_ = now;
    return;
  }
  capacity_ = std::min(max_capacity_, capacity_ + (now - last_refill_) * fill_rate_);
  last_refill_ = now;
}

void AdaptiveRateLimiter::SetRateLocked(double rate, double now) {
  // Credits the time already passed at the old rate before the rate changes.
  RefillLocked(now);
  fill_rate_ = std::max(rate, kMinFillRate);
  // Acquire needs a whole token, so a maximum below 1 would block it forever.
  max_capacity_ = std::max(rate, kMinCapacity);
  capacity_ = std::min(capacity_, max_capacity_);
}

double AdaptiveRateLimiter::MeasureLocked(double now) {
  double bucket = std::floor(now * kBucketsPerSecond) / kBucketsPerSecond;
  count_ += 1;
  if (bucket > last_bucket_) {
    // Six calls since bucket 10.0, the last at 11.2, give bucket 11.0 and a rate of 6; an old
    // average of 1 becomes 6 * 0.8 + 1 * 0.2 = 5.
    double current = count_ / (bucket - last_bucket_);
    measured_rate_ = current * kSmoothing + measured_rate_ * (1 - kSmoothing);
    count_ = 0;
    last_bucket_ = bucket;
  }
  return measured_rate_;
}

base::Error AdaptiveRateLimiter::Acquire(const base::Context& ctx) {
  for (;;) {
    double wait = 0;
    {
      std::lock_guard lock(mu_);
      if (!enabled_) return {};
      RefillLocked(Now());
      if (capacity_ >= 1) {
        capacity_ -= 1;
        return {};
      }
      // Time until one token is there: capacity 0.25 at 0.5 per second waits 1.5 s. The lock is
      // dropped for the sleep, and the loop checks again since another caller may take the token.
      wait = (1 - capacity_) / fill_rate_;
    }
    auto d = std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(wait));
    // At least one tick, so that a wait rounded down to zero cannot spin.
    if (base::Error err = ctx.SleepFor(std::max(d, base::Clock::duration(1)))) {
      return err;
    }
  }
}

void AdaptiveRateLimiter::Update(bool throttled) {
  std::lock_guard lock(mu_);
  double now = Now();
  double measured = MeasureLocked(now);
  double rate = 0;
  if (throttled) {
    double rate_to_use = enabled_ ? std::min(measured, fill_rate_) : measured;
    last_max_rate_ = rate_to_use;
    // Seconds until the cubic curve is back at the throttled rate. For 10 per second the rate
    // drops to 7 and the window is cbrt(10 * 0.3 / 0.4), about 1.96 s.
    time_window_ = std::cbrt(last_max_rate_ * (1 - kBeta) / kScale);
    last_throttle_ = now;
    rate = rate_to_use * kBeta;
    enabled_ = true;
  } else {
    // Negative within the window, so the rate climbs back towards last_max_rate_, flattens there,
    // then grows faster beyond it.
    double dt = now - last_throttle_ - time_window_;
    rate = kScale * dt * dt * dt + last_max_rate_;
  }
  SetRateLocked(std::min(rate, kMaxRateGrowth * measured), now);
}

bool AdaptiveRateLimiter::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

double AdaptiveRateLimiter::FillRate() const {
  std::lock_guard lock(mu_);
  return fill_rate_;
}

std::shared_ptr<AdaptiveRateLimiter> AdaptiveRateLimiters::For(std::string_view service,
                                                               std::string_view region,
                                                               std::string_view scope) {
  std::string key;
  key.reserve(service.size() + region.size() + scope.size() + 2);
  // The newlines keep parts apart: "a" + "bc" and "ab" + "c" get different keys.
  key.append(service).append("\n").append(region).append("\n").append(scope);
  return table_.For(std::move(key));
}

}  // namespace platform::aws
