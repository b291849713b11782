/*
 * Builds toggle sets from comma-separated text, passed in directly or looked up in the
 * environment.
 */
#include "runtime/config/feature_toggles.h"

#include "base/strings.h"

namespace runtime::config {

FeatureToggles FeatureToggles::FromList(std::string_view list) {
  std::set<std::string, std::less<>> enabled;
  // Duplicates collapse, and spaces stay: "a, b" enables "a" and " b".
  for (auto& name : base::Split(list, ',')) enabled.insert(std::move(name));
  return FeatureToggles(std::move(enabled));
}

FeatureToggles FeatureTogglesFromEnvironment(const base::LookupEnvFunc& env) {
  std::string list;
  if (env) list = env(kFeatureToggles).value_or("");
  return FeatureToggles::FromList(list);
}

}  // namespace runtime::config
