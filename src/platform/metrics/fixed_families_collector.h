// A collector of a fixed list of families without labels, each reporting at
// most one value, read when the registry gathers: the shape of the process
// and runtime collectors.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/metrics/collector.h"

namespace platform::metrics {

struct FixedFamily {
  std::string_view name;
  std::string_view help;
  MetricType type;
};

class FixedFamiliesCollector : public Collector {
 public:
  std::vector<Desc> Describe() const final { return descs_; }

 protected:
  // Describes `families` in their order, each name prefixed with `ns` and "_"
  // when `ns` is not empty.
  FixedFamiliesCollector(std::string_view ns, std::span<const FixedFamily> families);

  // Appends the family at `index` of the list, with one series of `value`.
  void Emit(std::vector<MetricFamily>& out, size_t index, double value) const;

 private:
  std::vector<Desc> descs_;
};

}  // namespace platform::metrics
