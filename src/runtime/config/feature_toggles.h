// Feature toggles: a set of enabled feature names. The host's configuration
// of a call names one (HalvernCfg::FeatureToggles); the process's environment
// names another, read once at start.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"

namespace runtime::config {

// The key of the host's configuration map, and the environment variable of
// the process: comma-separated names of the enabled features.
inline constexpr std::string_view kFeatureToggles = "HV_INSTANCE_FEATURE_TOGGLES_ENABLE";

class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string, std::less<>> enabled)
      : enabled_(std::move(enabled)) {}

  // `list` split at every comma, each piece taken as it is. An empty list
  // enables the empty name only, since splitting an empty text gives one
  // empty piece.
  static FeatureToggles FromList(std::string_view list);

  bool IsEnabled(std::string_view name) const { return enabled_.contains(name); }
  const std::set<std::string, std::less<>>& enabled() const { return enabled_; }

 private:
  std::set<std::string, std::less<>> enabled_;
};

// The set the environment variable names; unset reads as empty.
FeatureToggles FeatureTogglesFromEnvironment(const base::LookupEnvFunc& env);

// The process's set, read from its environment before main runs.
const FeatureToggles& DefaultFeatureToggles();

}  // namespace runtime::config
