// The description of one metric family as a collector declares it when it is
// registered: full name, help text, type and the names of its variable labels.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/metrics/family.h"

namespace platform::metrics {

// The full name of a metric: the non-empty parts joined with "_".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// True for names of the form [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidMetricName(std::string_view name);
// True for names of the form [a-zA-Z_][a-zA-Z0-9_]* that do not start with
// "__", which is reserved for the scraper's own use.
bool ValidLabelName(std::string_view name);

class Desc {
 public:
  // Never fails: a malformed description keeps its error and the registry
  // refuses it at registration, so constructing a collector stays infallible.
  Desc(std::string fq_name, std::string help, MetricType type,
       std::vector<std::string> label_names);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  MetricType type() const { return type_; }
  // In declaration order: the order of WithLabelValues arguments.
  const std::vector<std::string>& label_names() const { return label_names_; }
  // Declaration indexes in label-name order: the order labels are written in.
  const std::vector<size_t>& sorted_label_order() const { return sorted_order_; }
  // Why the description is unusable, or the null error.
  const base::Error& error() const { return error_; }

  // A copy that carries `err` as its error, unless it already has one.
  Desc WithError(base::Error err) const;

  // Same name, help, type and label names.
  bool SameAs(const Desc& other) const;

 private:
  std::string fq_name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> label_names_;
  std::vector<size_t> sorted_order_;
  base::Error error_;
};

}  // namespace platform::metrics
