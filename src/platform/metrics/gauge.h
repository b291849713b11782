// Gauges: values that go up and down.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/metrics/child_map.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/opts.h"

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

// A gauge family with variable labels. A series exists once its label values
// have been asked for; a family without series writes nothing.
class GaugeVec final : public Collector {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names);

  // The series for these label values, in the order of the label names.
  // Fails when the number of values is wrong or a value is not UTF-8.
  base::Result<Gauge*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // Like GetMetricWithLabelValues, but a wrong call gets a detached gauge
  // that is never gathered.
  Gauge& WithLabelValues(std::span<const std::string_view> values);
  template <class... S>
  requires(std::is_convertible_v<const S&, std::string_view>&&...) Gauge& WithLabelValues(
      const S&... values) {
    std::array<std::string_view, sizeof...(S)> list{std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(list));
  }

  const Desc& desc() const { return desc_; }
  std::vector<Desc> Describe() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  internal::ChildMap<Gauge> children_;
  Gauge detached_;
};

// A gauge family without labels: one series, there from the start.
class UnlabelledGauge final : public Gauge, public Collector {
 public:
  explicit UnlabelledGauge(Opts opts);

  std::vector<Desc> Describe() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
};

// Builds a GaugeVec and registers it in `registry`.
base::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Registry& registry, Opts opts,
                                                    std::vector<std::string> label_names);

}  // namespace platform::metrics
