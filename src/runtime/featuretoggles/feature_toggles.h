// The process-wide feature toggles: feature names enabled for the whole
// process by the operator, read from the environment once at start.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/env.h"

namespace runtime::featuretoggles {

// Comma-separated names of the enabled features.
inline constexpr std::string_view kEnabledFeaturesEnv = "HV_INSTANCE_FEATURE_TOGGLES_ENABLE";

class FeatureToggles {
 public:
  virtual ~FeatureToggles() = default;
  virtual bool IsEnabled(std::string_view feature) const = 0;
};

// A fixed set of enabled names.
std::shared_ptr<const FeatureToggles> New(std::set<std::string, std::less<>> enabled);

// The set named by the environment: the variable split at every comma, each
// piece taken as it is. An unset or empty variable enables the empty name
// only, since splitting an empty text gives one empty piece.
std::shared_ptr<const FeatureToggles> FromEnvironment(const base::LookupEnvFunc& env);

// The process's set, read from its environment before main runs.
const FeatureToggles& DefaultFeatureToggles();

}  // namespace runtime::featuretoggles
