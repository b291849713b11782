// Construction options of the metric families.
#pragma once

#include <string>
#include <vector>

namespace platform::metrics {

// The family's full name is BuildFQName(ns, subsystem, name).
struct Opts {
  std::string ns = {};
  std::string subsystem = {};
  std::string name = {};
  std::string help = {};
};

struct HistogramOpts {
  std::string ns = {};
  std::string subsystem = {};
  std::string name = {};
  std::string help = {};
  // Finite upper bounds in increasing order; empty means DefaultBuckets().
  // A trailing +Inf is dropped: the infinite bucket is always there.
  std::vector<double> buckets = {};
};

}  // namespace platform::metrics
