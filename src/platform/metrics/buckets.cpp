/*
 * Builds histogram upper bounds as plain ascending lists, either fixed or generated from a start
 * and a step; unusable arguments come back as a failed Result.
 */
#include "platform/metrics/buckets.h"

#include "base/format.h"

namespace platform::metrics {

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

base::Result<std::vector<double>> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) return base::Fail(base::Errorf("ExponentialBuckets needs a positive count"));
  // The negated comparison also refuses NaN, which `start <= 0` would let through.
  if (!(start > 0))
    return base::Fail(base::Errorf("ExponentialBuckets needs a positive start value"));
  if (!(factor > 1))
    return base::Fail(base::Errorf("ExponentialBuckets needs a factor greater than 1"));
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Stored before it is multiplied, so `start` itself is the first bound: start 1, factor 2 and
    // count 4 give 1, 2, 4, 8.
    out.push_back(start);
    start *= factor;
  }
  return out;
}

base::Result<std::vector<double>> LinearBuckets(double start, double width, int count) {
  if (count < 1) return base::Fail(base::Errorf("LinearBuckets needs a positive count"));
  if (!(width > 0)) return base::Fail(base::Errorf("LinearBuckets needs a positive width"));
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start += width;
  }
  return out;
}

}  // namespace platform::metrics
