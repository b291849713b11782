/*
 * Implements the gauge updates that need more than a plain store, and the registration of labelled
 * gauges.
 */
#include "platform/metrics/gauge.h"

#include <chrono>

#include "platform/metrics/registry.h"

namespace platform::metrics {

void Gauge::Add(double amount) {
  double old = value_.load(std::memory_order_relaxed);
  // Retries until no other thread has changed the value in between; a failed exchange refreshes
  // `old`, so concurrent additions are not lost.
  while (!value_.compare_exchange_weak(old, old + amount, std::memory_order_relaxed)) {
  }
}

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

base::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Registry& registry, Opts opts,
                                                    std::vector<std::string> label_names) {
  return registry.New<GaugeVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
