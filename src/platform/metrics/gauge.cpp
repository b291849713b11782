#include "platform/metrics/gauge.h"

#include <chrono>

#include "platform/metrics/registry.h"

namespace platform::metrics {

void Gauge::Add(double amount) {
  double old = value_.load(std::memory_order_relaxed);
  while (!value_.compare_exchange_weak(old, old + amount, std::memory_order_relaxed)) {
  }
}

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

GaugeVec::GaugeVec(Opts opts, std::vector<std::string> label_names)
    : desc_(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help),
            MetricType::kGauge, std::move(label_names)) {}

base::Result<Gauge*> GaugeVec::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  return children_.Get(desc_, values);
}

Gauge& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  auto g = children_.Get(desc_, values);
  return g ? **g : detached_;
}

std::vector<Desc> GaugeVec::Describe() const { return {desc_}; }

base::Error GaugeVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.fq_name(), desc_.help(), MetricType::kGauge, {}};
  children_.ForEach([&](const std::vector<LabelPair>& labels, const Gauge& g) {
    family.metrics.push_back(MakeMetric(g.Value(), labels));
  });
  if (!family.metrics.empty()) out.push_back(std::move(family));
  return {};
}

UnlabelledGauge::UnlabelledGauge(Opts opts)
    : desc_(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help),
            MetricType::kGauge, {}) {}

std::vector<Desc> UnlabelledGauge::Describe() const { return {desc_}; }

base::Error UnlabelledGauge::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(
      MetricFamily{desc_.fq_name(), desc_.help(), MetricType::kGauge, {MakeMetric(Value())}});
  return {};
}

base::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Registry& registry, Opts opts,
                                                    std::vector<std::string> label_names) {
  return registry.New<GaugeVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
