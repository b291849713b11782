/*
 * Checks how a comma-separated environment variable becomes a set of enabled feature names. The
 * first test passes fake environments to the parser, while the second changes the real one and so
 * removes the variable again at its end.
 */
#include "runtime/config/feature_toggles.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/fake_env.h"

namespace runtime::config {
namespace {

using testing_support::EnvOf;

TEST(FeatureToggles, FromEnvironment) {
  struct Case {
    const char* name;
    base::LookupEnvFunc env;
    // An unset or empty variable still enables the empty name, just as splitting an empty text on
    // commas gives one empty piece. In the same way "a, b,,c" gives "a", " b", "" and "c", so "b"
    // without its space stays off.
    std::vector<std::string> enabled, disabled;
  } cases[] = {
      {"unset", EnvOf({}), {""}, {"a"}},
      {"empty", EnvOf({{"HV_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}), {""}, {"a"}},
      {"names are not trimmed",
       EnvOf({{"HV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b,,c"}}),
       {"a", " b", "", "c"},
       {"b", "a, b"}},
      {"one name", EnvOf({{"HV_INSTANCE_FEATURE_TOGGLES_ENABLE", "flag"}}), {"flag"}, {"", "Flag"}},
      {"other variables are ignored", EnvOf({{"HV_FEATURE", "x"}}), {""}, {"x"}},
  };
  for (const auto& c : cases) {
    auto toggles = FeatureTogglesFromEnvironment(c.env);
    for (const auto& name : c.enabled) EXPECT_TRUE(toggles.IsEnabled(name)) << c.name << name;
    for (const auto& name : c.disabled) EXPECT_FALSE(toggles.IsEnabled(name)) << c.name << name;
  }
}

TEST(FeatureToggles, ProcessWideSetIsReadOnce) {
  // The variable is not set for the test binary, so the process's set holds
  // only the empty name, whatever is set afterwards.
  if (std::getenv("HV_INSTANCE_FEATURE_TOGGLES_ENABLE") != nullptr) {
    GTEST_SKIP() << "the test's environment enables features";
  }
  setenv("HV_INSTANCE_FEATURE_TOGGLES_ENABLE", "late", 1);
  EXPECT_TRUE(DefaultFeatureToggles().IsEnabled(""));
  EXPECT_FALSE(DefaultFeatureToggles().IsEnabled("late"));
  unsetenv("HV_INSTANCE_FEATURE_TOGGLES_ENABLE");
}

}  // namespace
}  // namespace runtime::config
