/*
 * Turns a fixed table of families into descriptions once, at construction, and builds each emitted
 * family from them, so what is collected matches what was described.
 */
#include "platform/metrics/fixed_families_collector.h"

#include <string>

namespace platform::metrics {

FixedFamiliesCollector::FixedFamiliesCollector(std::string_view ns,
                                               std::span<const FixedFamily> families) {
  descs_.reserve(families.size());
  for (const FixedFamily& f : families) {
    descs_.emplace_back(BuildFQName(ns, "", f.name), std::string(f.help), f.type,
                        std::vector<std::string>{});
  }
}

void FixedFamiliesCollector::Emit(std::vector<MetricFamily>& out, size_t index,
                                  double value) const {
  // `index` is the position in the constructor's list and is not range-checked here.
  const Desc& d = descs_[index];
  out.push_back(MetricFamily{d.fq_name(), d.help(), d.type(), {MakeMetric(value)}});
}

}  // namespace platform::metrics
