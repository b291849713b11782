/*
 * Does the label work behind ChildMap::Get: values become a lookup key, and only when that key is
 * not found are they checked for UTF-8 and turned into the sorted pairs kept with the new series.
 */
#include "platform/metrics/child_map.h"

#include "base/format.h"
#include "base/utf8.h"

namespace platform::metrics::internal {

base::Error CheckLabelValues(const Desc& desc, std::span<const std::string_view> values) {
  if (values.size() != desc.label_names().size()) {
    return base::Errorf("inconsistent label cardinality: expected %d label values but got %d",
                        desc.label_names().size(), values.size());
  }
  for (std::string_view v : values) {
    if (!base::ValidUtf8(v)) return base::Errorf("label value %q is not valid UTF-8", v);
  }
  return {};
}

void EncodeKey(std::span<const std::string_view> values, std::string& key) {
  key.clear();
  for (std::string_view v : values) {
    uint32_t n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    // The values ("a", "bc") carry lengths 1 and 2, while ("ab", "c") carry 2 and 1, so their keys
    // differ.
    key.append(v);
  }
}

std::vector<LabelPair> SortedLabels(const Desc& desc, std::span<const std::string_view> values) {
  std::vector<LabelPair> out;
  out.reserve(values.size());
  // Indexes `values` unchecked, so the count must already match the label names.
  for (size_t i : desc.sorted_label_order()) {
    out.push_back({desc.label_names()[i], std::string(values[i])});
  }
  return out;
}

}  // namespace platform::metrics::internal
