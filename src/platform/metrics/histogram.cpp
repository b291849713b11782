/*
 * Counts observations into buckets and turns them into cumulative snapshots when metrics are
 * gathered. Bounds are checked once, at construction, and then shared by every series of a family;
 * a problem with them travels in the description, so constructors do not fail. Observe touches one
 * bucket slot and the sum without a lock, and Snapshot does the adding up, which keeps the
 * frequent path short.
 */
#include "platform/metrics/histogram.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

namespace {

CheckedBounds CheckBounds(std::vector<double> bounds) {
  if (bounds.empty()) bounds = DefaultBuckets();
  // A trailing +Inf is dropped because the infinite bucket is implicit. The list cannot be empty
  // here, as the defaults have just replaced an empty one.
  if (std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    // The order check below starts at the second bound, so a lone NaN would slip past it.
    if (std::isnan(bounds[i])) {
      // An empty list, not a null pointer, because the histogram constructor dereferences the
      // bounds even when they were refused.
      return {std::make_shared<const std::vector<double>>(),
              base::Errorf("histogram buckets must not be NaN")};
    }
    if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      return {std::make_shared<const std::vector<double>>(),
              base::Errorf("histogram buckets must be in increasing order: %v >= %v", bounds[i - 1],
                           bounds[i])};
    }
  }
  return {std::make_shared<const std::vector<double>>(std::move(bounds)), base::Error()};
}

Desc HistogramDesc(HistogramOpts& opts, std::vector<std::string> label_names) {
  // Moves only the help text out of `opts`; the buckets stay untouched for the CheckBounds call
  // made beside this one.
  return Desc(BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help),
              MetricType::kHistogram, std::move(label_names));
}

}  // namespace

// One slot more than there are bounds: the last counts values above them all. The slots start at
// zero.
Histogram::Histogram(BucketBounds upper_bounds)
    : bounds_(std::move(upper_bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::Observe(double value) {
  const std::vector<double>& b = *bounds_;
  // The first bound >= value; NaN compares false with every bound and so
  // falls through to the infinite bucket.
  size_t i =
      std::partition_point(b.begin(), b.end(), [&](double bound) { return !(bound >= value); }) -
      b.begin();
  // Only the value's own slot is raised. With bounds {1, 5}, a value of 1 lands in slot 0, 3 in
  // slot 1 and 9 in slot 2.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  double old = sum_.load(std::memory_order_relaxed);
  while (!sum_.compare_exchange_weak(old, old + value, std::memory_order_relaxed)) {
  }
}

HistogramValue Histogram::Snapshot() const {
  HistogramValue out;
  const std::vector<double>& b = *bounds_;
  out.buckets.reserve(b.size());
  uint64_t total = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // Slots {2, 3, 1} become cumulative counts 2 and 5, with a total of 6.
    total += counts_[i].load(std::memory_order_relaxed);
    out.buckets.push_back({b[i], total});
  }
  total += counts_[b.size()].load(std::memory_order_relaxed);
  // Taken from the same loads as the buckets, so it is never below the last of them, even during
  // updates. The sum is read separately and may differ by observations in progress.
  out.count = total;
  out.sum = sum_.load(std::memory_order_relaxed);
  return out;
}

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> label_names)
    : HistogramVec(HistogramDesc(opts, std::move(label_names)),
                   CheckBounds(std::move(opts.buckets))) {}

HistogramVec::HistogramVec(const Desc& desc, const CheckedBounds& bounds)
    : desc_(desc.WithError(bounds.problem)),
      bounds_(bounds.bounds),
      children_(bounds.bounds),
      detached_(bounds.bounds) {}

base::Result<Histogram*> HistogramVec::GetMetricWithLabelValues(
    std::span<const std::string_view> values) {
  return children_.Get(desc_, values);
}

Histogram& HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  auto h = children_.Get(desc_, values);
  // On failure the caller gets a shared stand-alone histogram that accepts updates, but Collect
  // never reports it because it is not among the children.
  return h ? **h : detached_;
}

std::vector<Desc> HistogramVec::Describe() const { return {desc_}; }

base::Error HistogramVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.fq_name(), desc_.help(), MetricType::kHistogram, {}};
  children_.ForEach([&](const std::vector<LabelPair>& labels, const Histogram& h) {
    family.metrics.push_back(MakeMetric(h.Snapshot(), labels));
  });
  // A family without any series yet is left out.
  if (!family.metrics.empty()) out.push_back(std::move(family));
  return {};
}

UnlabelledHistogram::UnlabelledHistogram(HistogramOpts opts)
    : UnlabelledHistogram(HistogramDesc(opts, {}), CheckBounds(std::move(opts.buckets))) {}

UnlabelledHistogram::UnlabelledHistogram(const Desc& desc, const CheckedBounds& bounds)
    : Histogram(bounds.bounds), desc_(desc.WithError(bounds.problem)) {}

std::vector<Desc> UnlabelledHistogram::Describe() const { return {desc_}; }

base::Error UnlabelledHistogram::Collect(std::vector<MetricFamily>& out) const {
  // Reported even before the first observation, with zero counts.
  out.push_back(MetricFamily{
      desc_.fq_name(), desc_.help(), MetricType::kHistogram, {MakeMetric(Snapshot())}});
  return {};
}

base::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Registry& registry, HistogramOpts opts,
                                                            std::vector<std::string> label_names) {
  return registry.New<HistogramVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
