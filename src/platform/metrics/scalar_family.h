// Families of one-number series (counters and gauges): with variable labels,
// or without labels and one series there from the start. The series type
// gives the number (Value()); the family gives names, labels and gathering.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/metrics/child_map.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/family.h"
#include "platform/metrics/opts.h"

namespace platform::metrics {

// A family with variable labels. A series exists once its label values have
// been asked for; a family without series writes nothing.
template <class Series, MetricType kType>
class ScalarVec final : public Collector {
 public:
  ScalarVec(Opts opts, std::vector<std::string> label_names)
      : desc_(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), kType,
              std::move(label_names)) {}

  // The series for these label values, in the order of the label names.
  // Fails when the number of values is wrong or a value is not UTF-8.
  base::Result<Series*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    return children_.Get(desc_, values);
  }

  // Like GetMetricWithLabelValues, but a wrong call gets a detached series
  // that is never gathered, so instrumentation can never fail a request.
  Series& WithLabelValues(std::span<const std::string_view> values) {
    auto series = children_.Get(desc_, values);
    return series ? **series : detached_;
  }
  template <class... S>
  requires(std::is_convertible_v<const S&, std::string_view>&&...) Series& WithLabelValues(
      const S&... values) {
    std::array<std::string_view, sizeof...(S)> list{std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(list));
  }

  const Desc& desc() const { return desc_; }
  std::vector<Desc> Describe() const override { return {desc_}; }
  base::Error Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family{desc_.fq_name(), desc_.help(), kType, {}};
    children_.ForEach([&](const std::vector<LabelPair>& labels, const Series& series) {
      family.metrics.push_back(MakeMetric(series.Value(), labels));
    });
    if (!family.metrics.empty()) out.push_back(std::move(family));
    return {};
  }

 private:
  Desc desc_;
  internal::ChildMap<Series> children_;
  Series detached_;
};

// A family without labels: one series, there from the start.
template <class Series, MetricType kType>
class UnlabelledScalar final : public Series, public Collector {
 public:
  explicit UnlabelledScalar(Opts opts)
      : desc_(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), kType, {}) {}

  std::vector<Desc> Describe() const override { return {desc_}; }
  base::Error Collect(std::vector<MetricFamily>& out) const override {
    out.push_back(MetricFamily{desc_.fq_name(), desc_.help(), kType, {MakeMetric(this->Value())}});
    return {};
  }

 private:
  Desc desc_;
};

}  // namespace platform::metrics
