/*
 * Builds and validates the description of a metric family. The constructor first works out the
 * order in which labels are written, then checks the metric name and the labels, and stops at the
 * first problem. That problem is stored in the object instead of being thrown, and WithError lets
 * a metric type add one of its own.
 */
#include "platform/metrics/desc.h"

#include <algorithm>
#include <numeric>

#include "base/format.h"

namespace platform::metrics {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      // Leaves the switch for the shared return, so a value outside the enumeration also reads as
      // "untyped".
      break;
  }
  return "untyped";
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    // Skipping empty parts avoids stray separators: "http", "" and "requests" give
    // "http_requests".
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace {

// Explicit ASCII ranges keep the result independent of the locale, unlike std::isalpha.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsLetter(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, MetricType type,
           std::vector<std::string> label_names)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)) {
  // Sorts indexes, not names, so the declaration order survives: labels "zone", "app" give {1, 0}.
  // This runs before the checks because the duplicate test below relies on it.
  sorted_order_.resize(label_names_.size());
  std::iota(sorted_order_.begin(), sorted_order_.end(), size_t{0});
  std::sort(sorted_order_.begin(), sorted_order_.end(),
            [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });

  if (!ValidMetricName(fq_name_)) {
    error_ = base::Errorf("%q is not a valid metric name", fq_name_);
    return;
  }
  for (size_t i = 0; i < sorted_order_.size(); ++i) {
    const std::string& label = label_names_[sorted_order_[i]];
    if (!ValidLabelName(label)) {
      error_ = base::Errorf("%q is not a valid label name for metric %q", label, fq_name_);
      return;
    }
    // Equal names are neighbours in sorted order, so comparing with the previous one finds every
    // duplicate.
    if (i > 0 && label == label_names_[sorted_order_[i - 1]]) {
      error_ = base::Errorf("duplicate label name %q for metric %q", label, fq_name_);
      return;
    }
    // The bucket label is added by the histogram itself; a user label of the
    // same name would make the bucket series ambiguous.
    if (type_ == MetricType::kHistogram && label == "le") {
      error_ = base::Errorf("%q is not allowed as label name in histogram %q", label, fq_name_);
      return;
    }
  }
}

Desc Desc::WithError(base::Error err) const {
  Desc copy = *this;
  // The earlier error wins: a bad metric name is still the one reported when the histogram bounds
  // are bad too.
  if (!copy.error_) copy.error_ = std::move(err);
  return copy;
}

bool Desc::SameAs(const Desc& other) const {
  // Label names are compared in declaration order, so {"a", "b"} and {"b", "a"} count as
  // different.
  return fq_name_ == other.fq_name_ && help_ == other.help_ && type_ == other.type_ &&
         label_names_ == other.label_names_;
}

}  // namespace platform::metrics
