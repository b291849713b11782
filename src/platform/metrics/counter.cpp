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
  if (amount < kTwoTo64 && amount == std::trunc(amount)) {
    whole_.fetch_add(static_cast<uint64_t>(amount), std::memory_order_relaxed);
    return;
  }
  double old = fraction_.load(std::memory_order_relaxed);
  while (!fraction_.compare_exchange_weak(old, old + amount, std::memory_order_relaxed)) {
  }
}

double Counter::Value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : desc_(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help),
            MetricType::kCounter, std::move(label_names)) {}

base::Result<Counter*> CounterVec::GetMetricWithLabelValues(
    std::span<const std::string_view> values) {
  return children_.Get(desc_, values);
}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  auto c = children_.Get(desc_, values);
  return c ? **c : detached_;
}

std::vector<Desc> CounterVec::Describe() const { return {desc_}; }

base::Error CounterVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.fq_name(), desc_.help(), MetricType::kCounter, {}};
  children_.ForEach([&](const std::vector<LabelPair>& labels, const Counter& c) {
    family.metrics.push_back(MakeMetric(c.Value(), labels));
  });
  if (!family.metrics.empty()) out.push_back(std::move(family));
  return {};
}

UnlabelledCounter::UnlabelledCounter(Opts opts)
    : desc_(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help),
            MetricType::kCounter, {}) {}

std::vector<Desc> UnlabelledCounter::Describe() const { return {desc_}; }

base::Error UnlabelledCounter::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(
      MetricFamily{desc_.fq_name(), desc_.help(), MetricType::kCounter, {MakeMetric(Value())}});
  return {};
}

base::Result<std::shared_ptr<CounterVec>> NewCounterVec(Registry& registry, Opts opts,
                                                        std::vector<std::string> label_names) {
  return registry.New<CounterVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
