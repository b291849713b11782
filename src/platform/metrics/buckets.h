// Upper-bound sets for histograms.
#pragma once

#include <vector>

#include "base/error.h"

namespace platform::metrics {

// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10: request latencies in seconds.
std::vector<double> DefaultBuckets();

// `count` bounds, the first `start` and each next one `factor` times the one
// before. Needs count >= 1, start > 0 and factor > 1.
base::Result<std::vector<double>> ExponentialBuckets(double start, double factor, int count);

// `count` bounds, the first `start` and each next one `width` more.
// Needs count >= 1 and width > 0.
base::Result<std::vector<double>> LinearBuckets(double start, double width, int count);

}  // namespace platform::metrics
