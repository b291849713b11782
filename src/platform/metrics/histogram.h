// Histograms: observations counted in buckets by upper bound, with their sum.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/metrics/buckets.h"
#include "platform/metrics/child_map.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/opts.h"

namespace platform::metrics {

class Registry;

using BucketBounds = std::shared_ptr<const std::vector<double>>;

// Bounds as a family uses them, and why the given ones were unusable. A
// family with unusable bounds still works (with no finite bucket) but cannot
// be registered, so both travel together.
struct CheckedBounds {
  BucketBounds bounds;
  base::Error problem;
};

// One histogram series. Observe costs a binary search over the bounds and two
// lock-free atomic updates. Only per-bucket counts are kept; the sample count
// is their total, so a snapshot's infinite bucket always equals its count.
class Histogram {
 public:
  // `upper_bounds`: finite, strictly increasing; shared by every series of a family.
  explicit Histogram(BucketBounds upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // An observation equal to a bound counts in that bound's bucket; NaN counts
  // only in the infinite bucket (and makes the sum NaN).
  void Observe(double value);
  HistogramValue Snapshot() const;

 private:
  BucketBounds bounds_;
  // One per bound plus the infinite bucket; not cumulative.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  alignas(64) std::atomic<double> sum_{0};
};

// A histogram family with variable labels. A series exists once its label
// values have been asked for; a family without series writes nothing.
class HistogramVec final : public Collector {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> label_names);

  // The series for these label values, in the order of the label names.
  // Fails when the number of values is wrong or a value is not UTF-8.
  base::Result<Histogram*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // Like GetMetricWithLabelValues, but a wrong call gets a detached histogram
  // that is never gathered.
  Histogram& WithLabelValues(std::span<const std::string_view> values);
  template <class... S>
  requires(std::is_convertible_v<const S&, std::string_view>&&...) Histogram& WithLabelValues(
      const S&... values) {
    std::array<std::string_view, sizeof...(S)> list{std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(list));
  }

  const Desc& desc() const { return desc_; }
  const std::vector<double>& upper_bounds() const { return *bounds_; }
  std::vector<Desc> Describe() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  HistogramVec(const Desc& desc, const CheckedBounds& bounds);

  Desc desc_;
  BucketBounds bounds_;
  internal::ChildMap<Histogram, BucketBounds> children_;
  Histogram detached_;
};

// A histogram family without labels: one series, there from the start.
class UnlabelledHistogram final : public Histogram, public Collector {
 public:
  explicit UnlabelledHistogram(HistogramOpts opts);

  std::vector<Desc> Describe() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  UnlabelledHistogram(const Desc& desc, const CheckedBounds& bounds);

  Desc desc_;
};

// Builds a HistogramVec and registers it in `registry`.
base::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Registry& registry, HistogramOpts opts,
                                                            std::vector<std::string> label_names);

}  // namespace platform::metrics
