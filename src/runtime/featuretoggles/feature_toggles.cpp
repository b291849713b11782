#include "runtime/featuretoggles/feature_toggles.h"

#include "base/strings.h"

namespace runtime::featuretoggles {

namespace {

class SetToggles final : public FeatureToggles {
 public:
  explicit SetToggles(std::set<std::string, std::less<>> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(std::string_view feature) const override { return enabled_.contains(feature); }

 private:
  const std::set<std::string, std::less<>> enabled_;
};

const std::shared_ptr<const FeatureToggles>& DefaultSlot() {
  // Never destroyed: tasks that outlive main may still ask.
  static const auto* toggles =
      new std::shared_ptr<const FeatureToggles>(FromEnvironment(base::LookupEnv));
  return *toggles;
}

// Filled while static objects are set up, so the set is complete before any
// call is served and never changes afterwards.
[[maybe_unused]] const bool kDefaultReadAtStart = (DefaultSlot(), true);

}  // namespace

std::shared_ptr<const FeatureToggles> New(std::set<std::string, std::less<>> enabled) {
  return std::make_shared<const SetToggles>(std::move(enabled));
}

std::shared_ptr<const FeatureToggles> FromEnvironment(const base::LookupEnvFunc& env) {
  std::string value;
  if (env) value = env(kEnabledFeaturesEnv).value_or("");
  std::set<std::string, std::less<>> enabled;
  for (auto& name : base::Split(value, ',')) enabled.insert(std::move(name));
  return New(std::move(enabled));
}

const FeatureToggles& DefaultFeatureToggles() { return *DefaultSlot(); }

}  // namespace runtime::featuretoggles
