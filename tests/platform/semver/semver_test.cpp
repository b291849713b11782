/*
 * Checks how version strings are parsed and how constraints judge the parsed versions. A table
 * covers accepted and rejected spellings, and the constraint tests pass the result of Parse to
 * Check. They centre on pre-releases, which are treated differently depending on whether the
 * constraint names one.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace platform::semver {
namespace {

// Missing minor and patch numbers become 0, and leading zeros are accepted, so 007.010 equals
// 7.10.0. INT64_MAX still parses; one more is rejected instead of wrapping round.
TEST(SemverParse, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    int64_t major, minor, patch;
    const char* pre;
    const char* meta;
  };
  const Case cases[] = {
      {"7.10", true, 7, 10, 0, "", ""},
      {"v1.2.3", true, 1, 2, 3, "", ""},
      {"7", true, 7, 0, 0, "", ""},
      {"7.1-beta", true, 7, 1, 0, "beta", ""},
      {"1.0.0-rc.1+build.5", true, 1, 0, 0, "rc.1", "build.5"},
      {"1.0+meta-x", true, 1, 0, 0, "", "meta-x"},
      {"007.010", true, 7, 10, 0, "", ""},
      {"9223372036854775807.0", true, INT64_MAX, 0, 0, "", ""},
      {"9223372036854775808.0", false},
      {"", false},
      {"v", false},
      {"OpenSearch_2.11", false},
      {"1.2.3.4", false},
      {"1..2", false},
      {"1.2.", false},
      {"1.2-", false},
      {"1.2-a..b", false},
      {"1.2+", false},
      {"1.2-a_b", false},
      {" 1.2", false},
      {"V1.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    // Rejected rows leave pre and meta null and v holds no value, so the checks below must not run
    // for them.
    if (!c.ok) continue;
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Prerelease, c.pre);
    EXPECT_EQ(v->Metadata, c.meta);
  }
}

// A constraint without a pre-release refuses pre-release versions whatever their order: 7.1-beta
// is below 7.10 and still fails. Build metadata is ignored, so 7.10.0+b1 passes.
TEST(SemverConstraint, AtMostSevenTen) {
  auto c = Constraint::Parse("<=7.10");
  ASSERT_TRUE(c.has_value());
  struct Case {
    const char* version;
    bool satisfied;
  };
  const Case cases[] = {
      {"7.10", true},    {"7.10.0", true},    {"7.9", true},         {"6.8", true},
      {"1.5", true},     {"7.10.0+b1", true}, {"7.11", false},       {"8.0", false},
      {"7.10.1", false}, {"7.1-beta", false}, {"7.10.0-rc1", false}, {"1.0.0-alpha", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    auto v = Parse(k.version);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(c->Check(*v), k.satisfied);
  }
}

TEST(SemverConstraint, OperatorsAndPrereleaseOrder) {
  // Dereferences without a check, so it must be given valid versions.
  auto v = [](const char* s) { return *Parse(s); };
  EXPECT_TRUE(Constraint::Parse(">1.0")->Check(v("1.0.1")));
  EXPECT_FALSE(Constraint::Parse(">1.0")->Check(v("1.0")));
  EXPECT_TRUE(Constraint::Parse("1.0")->Check(v("1.0.0+x")));
  EXPECT_TRUE(Constraint::Parse("!=1.0")->Check(v("1.1")));
  EXPECT_TRUE(Constraint::Parse(">= 2")->Check(v("2.0")));
  // With a pre-release on the constraint, pre-releases take part by precedence.
  EXPECT_TRUE(Constraint::Parse("<1.0.0-rc.1")->Check(v("1.0.0-beta.11")));
  // Numeric parts compare as numbers, so 2 comes before 11.
  EXPECT_TRUE(Constraint::Parse("<1.0.0-beta.11")->Check(v("1.0.0-beta.2")));
  // A numeric part ranks below an alphanumeric one, so alpha.1 precedes alpha.beta.
  EXPECT_TRUE(Constraint::Parse("<1.0.0-alpha.beta")->Check(v("1.0.0-alpha.1")));
  EXPECT_FALSE(Constraint::Parse("~1.0").has_value());
  EXPECT_FALSE(Constraint::Parse("<=").has_value());
}

}  // namespace
}  // namespace platform::semver
