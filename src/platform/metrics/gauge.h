// Gauges: values that go up and down.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/opts.h"
#include "platform/metrics/scalar_family.h"

namespace platform::metrics {

class Registry;

// One gauge series. Updates are lock-free atomics.
class alignas(64) Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double amount);
  void Sub(double amount) { Add(-amount); }
  // Sets the gauge to the current time in seconds since the Unix epoch.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

using GaugeVec = ScalarVec<Gauge, MetricType::kGauge>;
using UnlabelledGauge = UnlabelledScalar<Gauge, MetricType::kGauge>;

// Builds a GaugeVec and registers it in `registry`.
base::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Registry& registry, Opts opts,
                                                    std::vector<std::string> label_names);

}  // namespace platform::metrics
