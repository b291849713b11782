// The process's set lives in a file of its own: its reading at start is
// linked into, and run by, only the programs that ask for the set.
#include "runtime/config/feature_toggles.h"

namespace runtime::config {

namespace {

const FeatureToggles& DefaultSlot() {
  // Never destroyed: tasks that outlive main may still ask.
  static const auto* toggles = new FeatureToggles(FeatureTogglesFromEnvironment(base::LookupEnv));
  return *toggles;
}

// Filled while static objects are set up, so the set is complete before any
// call is served and never changes afterwards.
[[maybe_unused]] const bool kDefaultReadAtStart = (DefaultSlot(), true);

}  // namespace

const FeatureToggles& DefaultFeatureToggles() { return DefaultSlot(); }

}  // namespace runtime::config
