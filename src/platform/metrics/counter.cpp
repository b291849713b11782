/*
 * Splits each counter between an integer and a floating cell, so that whole amounts avoid the
 * retry loop; reading adds the two.
 */
#include "platform/metrics/counter.h"

#include <cmath>

#include "platform/metrics/registry.h"

namespace platform::metrics {

namespace {

// 2^64: whole amounts below it fit the integer cell.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

void Counter::Add(double amount) {
  if (!(amount >= 0)) return;
  // 3 goes to the integer cell, while 2.5 goes undivided to the floating one, as does infinity,
  // which cannot be cast to an integer.
  if (amount < kTwoTo64 && amount == std::trunc(amount)) {
    whole_.fetch_add(static_cast<uint64_t>(amount), std::memory_order_relaxed);
    return;
  }
  double old = fraction_.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so each retry adds to the latest value.
  while (!fraction_.compare_exchange_weak(old, old + amount, std::memory_order_relaxed)) {
  }
}

double Counter::Value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

base::Result<std::shared_ptr<CounterVec>> NewCounterVec(Registry& registry, Opts opts,
                                                        std::vector<std::string> label_names) {
  return registry.New<CounterVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
