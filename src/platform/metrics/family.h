// Gathered metric data: plain values that collectors produce, the registry
// sorts and checks, and the text writer turns into the exposition format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// "counter", "gauge", "histogram" or "untyped": the word of the # TYPE line.
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One finite upper bound of a histogram with the number of observations that
// were less than or equal to it. The infinite bucket is implicit: its count is
// the histogram's sample count.
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct HistogramValue {
  std::vector<Bucket> buckets;  // increasing upper bounds, none of them +Inf
  double sum = 0;
  uint64_t count = 0;
};

// One series of a family.
struct Metric {
  // Sorted by label name; the registry sorts them when a collector did not.
  std::vector<LabelPair> labels;
  // The value of a counter, gauge or untyped series.
  double value = 0;
  // The value of a histogram series.
  HistogramValue histogram;
};

// A counter, gauge or untyped series.
inline Metric MakeMetric(double value, std::vector<LabelPair> labels = {}) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

// A histogram series.
inline Metric MakeMetric(HistogramValue histogram, std::vector<LabelPair> labels = {}) {
  Metric m;
  m.labels = std::move(labels);
  m.histogram = std::move(histogram);
  return m;
}

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

}  // namespace platform::metrics
