// The two seams of the registry: a Collector produces families on demand, a
// Gatherer hands out everything that is registered with it.
#pragma once

#include <vector>

#include "base/error.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/family.h"

namespace platform::metrics {

class Collector {
 public:
  virtual ~Collector() = default;

  // The families this collector may produce. Called once, at registration.
  // A collector that describes nothing is accepted unchecked.
  virtual std::vector<Desc> Describe() const = 0;

  // Appends a snapshot of the current values. Must be safe to call from
  // several threads at once and concurrently with updates. An error fails
  // the whole gathering.
  virtual base::Error Collect(std::vector<MetricFamily>& out) const = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;

  // All families with at least one series, sorted by name, each with its
  // series sorted by label values.
  virtual base::Result<std::vector<MetricFamily>> Gather() const = 0;
};

}  // namespace platform::metrics
