/*
 * Checks how shared config files, credentials files and environment variables become a client
 * configuration. ParseIni turns text into sections, MergeSharedFiles sorts those into profiles and
 * SSO sessions, and LoadDefaultConfig does the whole job from an environment. The loading tests
 * write files into an EnvFixture, fill its variables and then pass fx.Env() to the loader, so
 * files and variables must be in place before the load. Where a setting can come from both sides,
 * a non-empty variable is expected to win over the profile. Table-driven cases get a fresh fixture
 * each, so no setting leaks from one to the next.
 */
#include "platform/aws/config.h"

#include <gtest/gtest.h>

#include "platform/aws/shared_config.h"
#include "testing/fake_env.h"

namespace platform::aws {
namespace {

using testing_support::EnvFixture;

// Covers the line rules in one text: comments, key case, CRLF endings, nested keys and continued
// values. The second argument is only a name for error messages; the content comes from the
// string.
TEST(SharedFiles, ParseIni) {
  auto file = ParseIni(
      "# comment\n"
      "; another\n"
      "[default]\n"
      "region = eu-west-1 ; trailing comment\n"
      "Output=json\n"
      "[profile dev]\r\n"
      "role_arn = arn:aws:iam::123456789012:role/dev\r\n"
      "s3 =\n"
      "  endpoint_url = http://localhost:9000\n"
      "  max_concurrent_requests = 4\n"
      "multi = first\n"
      "  second\n"
      "secret = a#b;c\n",
      "config");
  ASSERT_TRUE(file) << file.error().Message();
  const auto& d = file->sections.at("default");
  // A ';' after white space starts a comment, so the value ends at "eu-west-1".
  EXPECT_EQ(d.at("region"), "eu-west-1");
  // Keys are folded to lower case: the file says "Output".
  EXPECT_EQ(d.at("output"), "json");
  // Section names keep their "profile " prefix at this stage; telling profiles from other sections
  // happens later, in the merge.
  const auto& dev = file->sections.at("profile dev");
  EXPECT_EQ(dev.at("role_arn"), "arn:aws:iam::123456789012:role/dev");
  // What an indented line means depends on the value above it. After the empty "s3 =" it is a
  // nested property, stored under the joined key "s3.endpoint_url".
  EXPECT_EQ(dev.at("s3.endpoint_url"), "http://localhost:9000");
  EXPECT_EQ(dev.at("s3.max_concurrent_requests"), "4");
  // After a value that is not empty, an indented line continues it, joined with a newline.
  EXPECT_EQ(dev.at("multi"), "first\nsecond");
  // Without white space in front, '#' and ';' belong to the value. Cutting there would damage
  // secrets that contain them.
  EXPECT_EQ(dev.at("secret"), "a#b;c");
}

// One bad line rejects the whole file instead of being skipped, and the error names the file and
// the line so that the user can find it.
TEST(SharedFiles, MalformedFiles) {
  const char* cases[] = {
      "region = eu-west-1\n",          // property before any section
      "[default\nregion = x\n",        // unclosed section
      "[default]\njust some words\n",  // no '='
      "[]\n",                          // empty section name
      "[default]\n = value\n",         // empty key
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto file = ParseIni(text, "/x/config");
    ASSERT_FALSE(file);
    EXPECT_TRUE(
        file.error().Message().starts_with("failed to parse shared config file /x/config, line "))
        << file.error().Message();
  }
}

// The region comes from AWS_REGION, then AWS_DEFAULT_REGION, then the selected profile.
TEST(LoadDefaultConfig, RegionAndProfile) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want_region;
    std::string want_profile;
  };
  // An empty AWS_REGION counts as unset, so the default profile's eu-central-1 is used. Profile ci
  // exists only in the credentials file, which is enough for it to be found; it has no region and
  // does not borrow the default profile's, so the result is empty.
  const Case cases[] = {
      {"nothing set", {}, "eu-central-1", "default"},
      {"AWS_REGION wins",
       {{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       "us-east-2",
       "default"},
      {"AWS_DEFAULT_REGION next", {{"AWS_DEFAULT_REGION", "us-west-2"}}, "us-west-2", "default"},
      {"empty AWS_REGION is unset", {{"AWS_REGION", ""}}, "eu-central-1", "default"},
      {"profile's region", {{"AWS_PROFILE", "dev"}}, "ap-south-1", "dev"},
      {"profile only in credentials file", {{"AWS_PROFILE", "ci"}}, "", "ci"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture fx;
    // No case sets AWS_CONFIG_FILE, so this also exercises the default locations under the home
    // directory.
    fx.Write(".aws/config",
             "[default]\nregion = eu-central-1\n[profile dev]\nregion = ap-south-1\n");
    fx.Write(".aws/credentials", "[ci]\naws_access_key_id = A\naws_secret_access_key = B\n");
    for (const auto& [k, v] : c.env) fx.vars[k] = v;
    auto cfg = LoadDefaultConfig({.Env = fx.Env()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Region, c.want_region);
    EXPECT_EQ(cfg->Profile, c.want_profile);
    // A provider is set even for profiles without keys: loading succeeds, and missing credentials
    // show up only when they are asked for.
    EXPECT_NE(cfg->Credentials, nullptr);
  }
}

// Bad settings fail the load itself, with a message naming the culprit, instead of being ignored
// or surfacing at the first request.
TEST(LoadDefaultConfig, LoadErrors) {
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, std::string> env;
    // Only the start is compared, because some messages go on with the path of the fixture's file,
    // which is not known in advance.
    std::string want_prefix;
  };
  // In the cycle case a takes its source credentials from b and b from a, so following
  // source_profile must notice a repeated name or it would never end. Half-filled SSO settings are
  // errors too, and so is an sso_region that differs between the profile and its sso-session. The
  // boolean settings accept neither "yes" nor "1".
  const Case cases[] = {
      {"named profile missing",
       "[default]\n",
       {{"AWS_PROFILE", "nope"}},
       "failed to get shared config profile, nope"},
      {"malformed config", "[default\n", {}, "failed to parse shared config file "},
      {"bad max attempts", "[default]\nmax_attempts = many\n", {}, "invalid max_attempts"},
      {"bad retry mode", "[default]\nretry_mode = eager\n", {}, "invalid retry_mode \"eager\""},
      {"bad retry mode in the environment",
       "[default]\n",
       {{"AWS_RETRY_MODE", "fast"}},
       "invalid retry_mode \"fast\""},
      {"role without source",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\n",
       {},
       "profile default: role_arn needs source_profile"},
      {"source profile missing",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = x\n",
       {},
       "failed to get shared config profile, x"},
      {"source profile cycle",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = a\n",
       {{"AWS_PROFILE", "a"}},
       "source profile cycle detected"},
      {"bad use_fips_endpoint",
       "[default]\nuse_fips_endpoint = yes\n",
       {},
       "invalid value for use_fips_endpoint \"yes\" in profile default: want true or false"},
      {"bad AWS_USE_DUALSTACK_ENDPOINT",
       "[default]\n",
       {{"AWS_USE_DUALSTACK_ENDPOINT", "1"}},
       "invalid value for environment variable AWS_USE_DUALSTACK_ENDPOINT \"1\""},
      {"bad sts_regional_endpoints",
       "[default]\nsts_regional_endpoints = global\n",
       {},
       "invalid sts_regional_endpoints \"global\""},
      {"sso_session names no section",
       "[default]\nsso_session = corp\nsso_account_id = 111111111111\nsso_role_name = R\n",
       {},
       "profile default names sso_session \"corp\", but "},
      {"sso-session without region",
       "[default]\nsso_session = corp\nsso_account_id = 111111111111\nsso_role_name = R\n"
       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n",
       {},
       "profile default is configured for IAM Identity Center (SSO) but lacks sso_region (in "
       "[sso-session corp])"},
      {"profile and sso-session disagree",
       "[default]\nsso_session = corp\nsso_region = eu-west-1\nsso_account_id = 1\n"
       "sso_role_name = R\n"
       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
       "sso_region = us-east-1\n",
       {},
       "profile default: sso_region \"eu-west-1\" differs from sso_region \"us-east-1\" of "
       "sso-session corp"},
      {"legacy sso without role",
       "[default]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = us-east-1\n"
       "sso_account_id = 1\n",
       {},
       "profile default is configured for IAM Identity Center (SSO) but lacks sso_role_name"},
      {"web identity without role",
       "[default]\n",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}},
       "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture fx;
    // Write returns the path of the new file, which the variable then names in place of the
    // default location.
    fx.vars["AWS_CONFIG_FILE"] = fx.Write("cfg", c.config);
    for (const auto& [k, v] : c.env) fx.vars[k] = v;
    auto cfg = LoadDefaultConfig({.Env = fx.Env()});
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Message().starts_with(c.want_prefix)) << cfg.error().Message();
  }
}

// A path that leads nowhere is treated like an empty file, even when a variable names it
// explicitly. This differs from a missing profile, which is an error once AWS_PROFILE asks for it.
TEST(LoadDefaultConfig, MissingFilesAreFine) {
  EnvFixture fx;
  fx.vars["AWS_CONFIG_FILE"] = fx.dir() + "/none/config";
  fx.vars["AWS_SHARED_CREDENTIALS_FILE"] = fx.dir() + "/none/credentials";
  auto cfg = LoadDefaultConfig({.Env = fx.Env()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Region, "");
  // Three attempts is the default when neither the profile nor the environment gives a number.
  EXPECT_EQ(cfg->Retry.MaxAttempts, 3);
}

TEST(LoadDefaultConfig, EndpointOverrides) {
  struct Case {
    const char* name;
    std::string profile;
    std::map<std::string, std::string> env;
    std::string want_base;
    // Keyed by the upper-case form that ServiceEnvKey produces, whether the entry came from a
    // variable or from a profile.
    std::map<std::string, std::string> want_services;
  };
  // The "services = local" line links the profile to the [services local] section. Each service
  // there is an empty key with an indented endpoint_url, so elasticsearch_service ends up as
  // ELASTICSEARCH_SERVICE.
  const std::string profile_with_services =
      "[default]\nendpoint_url = http://profile-global\nservices = local\n"
      "[services local]\nelasticsearch_service =\n  endpoint_url = http://profile-es\n"
      "sts =\n  endpoint_url = http://profile-sts\n";
  const Case cases[] = {
      {"none", "[default]\n", {}, "", {}},
      {"global variable",
       "[default]\n",
       {{"AWS_ENDPOINT_URL", "http://env-global"}},
       "http://env-global",
       {}},
      {"service variables",
       "[default]\n",
       {{"AWS_ENDPOINT_URL_ELASTICSEARCH_SERVICE", "http://env-es"},
        {"AWS_ENDPOINT_URL_REDSHIFT_SERVERLESS", "http://env-rs"},
        {"AWS_ENDPOINT_URL_IOTTWINMAKER", "http://env-tm"}},
       "",
       {{"ELASTICSEARCH_SERVICE", "http://env-es"},
        {"REDSHIFT_SERVERLESS", "http://env-rs"},
        {"IOTTWINMAKER", "http://env-tm"}}},
      {"profile only",
       profile_with_services,
       {},
       "http://profile-global",
       {{"ELASTICSEARCH_SERVICE", "http://profile-es"}, {"STS", "http://profile-sts"}}},
      // The global variable outranks the profile's service entries.
      {"global variable over profile",
       profile_with_services,
       {{"AWS_ENDPOINT_URL", "http://env-global"}, {"AWS_ENDPOINT_URL_STS", "http://env-sts"}},
       "http://env-global",
       {{"STS", "http://env-sts"}}},
      {"ignored",
       profile_with_services,
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_ENDPOINT_URL", "http://x"}},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture fx;
    fx.vars["AWS_CONFIG_FILE"] = fx.Write("cfg", c.profile);
    for (const auto& [k, v] : c.env) fx.vars[k] = v;
    auto cfg = LoadDefaultConfig({.Env = fx.Env()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->BaseEndpoint, c.want_base);
    // Compares the whole map, so a leftover entry fails the case just as a missing one does.
    EXPECT_EQ(cfg->ServiceEndpoints, c.want_services);
  }
}

TEST(LoadDefaultConfig, MaxAttempts) {
  EnvFixture fx;
  fx.vars["AWS_CONFIG_FILE"] = fx.Write("cfg", "[default]\nmax_attempts = 5\n");
  auto cfg = LoadDefaultConfig({.Env = fx.Env()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Retry.MaxAttempts, 5);
  // The file stays as it is and only the variable is added, so the change from 5 to 2 shows that
  // the environment wins.
  fx.vars["AWS_MAX_ATTEMPTS"] = "2";
  cfg = LoadDefaultConfig({.Env = fx.Env()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Retry.MaxAttempts, 2);
}

// Mode and attempt count are resolved separately: a profile that sets only the mode keeps the
// default of three attempts. "legacy" is accepted but behaves as standard, and the mode's case and
// surrounding spaces do not matter.
TEST(LoadDefaultConfig, RetryModeAndMaxAttempts) {
  const struct {
    const char* name;
    std::string profile;
    std::map<std::string, std::string> env;
    RetryMode want_mode;
    int want_attempts;
  } cases[] = {
      {"defaults", "", {}, RetryMode::kStandard, 3},
      {"profile", "retry_mode = adaptive\nmax_attempts = 5\n", {}, RetryMode::kAdaptive, 5},
      {"environment over profile",
       "retry_mode = adaptive\nmax_attempts = 5\n",
       {{"AWS_RETRY_MODE", "standard"}, {"AWS_MAX_ATTEMPTS", "2"}},
       RetryMode::kStandard,
       2},
      {"case and spaces", "retry_mode =  Adaptive \n", {}, RetryMode::kAdaptive, 3},
      {"legacy retries as standard", "retry_mode = legacy\n", {}, RetryMode::kStandard, 3},
      {"empty variable leaves the profile's",
       "retry_mode = adaptive\n",
       {{"AWS_RETRY_MODE", ""}},
       RetryMode::kAdaptive,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture fx;
    // The section header is added here, so the cases hold only properties, and an empty one still
    // makes a valid file.
    fx.vars["AWS_CONFIG_FILE"] = fx.Write("cfg", "[default]\n" + c.profile);
    for (const auto& [k, v] : c.env) fx.vars[k] = v;
    auto cfg = LoadDefaultConfig({.Env = fx.Env()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Retry.Mode, c.want_mode);
    EXPECT_EQ(cfg->Retry.MaxAttempts, c.want_attempts);
    // Adaptive clients made from one configuration share their limiters.
    EXPECT_EQ(cfg->RateLimiters != nullptr, c.want_mode == RetryMode::kAdaptive);
    // Unlike the rate limiters, the time offsets are present in both retry modes.
    EXPECT_NE(cfg->TimeOffsets, nullptr);
  }
}

// Neither bundle file is created by the test, so loading must only record the path and leave
// reading it to later.
TEST(LoadDefaultConfig, CABundle) {
  EnvFixture fx;
  fx.vars["AWS_CONFIG_FILE"] = fx.Write("cfg", "[default]\nca_bundle = ~/certs/ca.pem\n");
  auto cfg = LoadDefaultConfig({.Env = fx.Env()});
  ASSERT_TRUE(cfg);
  // A leading "~" is replaced by the home directory, which the fixture sets to its own directory.
  EXPECT_EQ(cfg->CABundle, fx.dir() + "/certs/ca.pem");
  fx.vars["AWS_CA_BUNDLE"] = "/etc/corp/ca.pem";
  cfg = LoadDefaultConfig({.Env = fx.Env()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->CABundle, "/etc/corp/ca.pem");
}

// Covers the FIPS and dual-stack switches and the choice between regional and legacy global STS
// endpoints. All three are off by default, which for STS means regional.
TEST(LoadDefaultConfig, EndpointVariantsAndSTSMode) {
  struct Case {
    const char* name;
    std::string profile;
    std::map<std::string, std::string> env;
    bool fips, dualstack, sts_legacy;
  };
  // Booleans are read without regard to case, hence "TRUE". An explicit "false" in the environment
  // must turn off a profile's true, so the loader has to tell a variable set to false from one
  // that is unset or empty.
  const Case cases[] = {
      {"defaults", "[default]\n", {}, false, false, false},
      {"profile keys",
       "[default]\nuse_fips_endpoint = true\nuse_dualstack_endpoint = TRUE\n"
       "sts_regional_endpoints = legacy\n",
       {},
       true,
       true,
       true},
      // The environment wins over the profile, in both directions.
      {"environment over profile",
       "[default]\nuse_fips_endpoint = true\nsts_regional_endpoints = legacy\n",
       {{"AWS_USE_FIPS_ENDPOINT", "false"},
        {"AWS_USE_DUALSTACK_ENDPOINT", "true"},
        {"AWS_STS_REGIONAL_ENDPOINTS", "regional"}},
       false,
       true,
       false},
      {"empty variables are unset",
       "[default]\nuse_dualstack_endpoint = true\n",
       {{"AWS_USE_DUALSTACK_ENDPOINT", ""}, {"AWS_STS_REGIONAL_ENDPOINTS", ""}},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture fx;
    fx.vars["AWS_CONFIG_FILE"] = fx.Write("cfg", c.profile);
    for (const auto& [k, v] : c.env) fx.vars[k] = v;
    auto cfg = LoadDefaultConfig({.Env = fx.Env()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->UseFIPSEndpoint, c.fips);
    EXPECT_EQ(cfg->UseDualStackEndpoint, c.dualstack);
    EXPECT_EQ(cfg->STSLegacyGlobalEndpoint, c.sts_legacy);
  }
}

// Sections named "sso-session ..." are kept apart from profiles and stored under the bare name, so
// the profile's "sso_session = corp" can be looked up directly.
TEST(SharedFiles, SSOSessionSections) {
  auto file = ParseIni(
      "[profile dev]\nsso_session = corp\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
      "sso_region = eu-west-1\nsso_registration_scopes = sso:account:access\n",
      "config");
  ASSERT_TRUE(file) << file.error().Message();
  // The second argument is the credentials file; nullopt merges the config file alone.
  SharedConfig shared = MergeSharedFiles(*file, std::nullopt);
  ASSERT_TRUE(shared.sso_sessions.contains("corp"));
  EXPECT_EQ(shared.sso_sessions.at("corp").at("sso_region"), "eu-west-1");
  // A session is not a profile.
  EXPECT_EQ(shared.Profile("sso-session corp"), nullptr);
  // The bare name must not work as a profile either, or AWS_PROFILE=corp would select a session.
  EXPECT_EQ(shared.Profile("corp"), nullptr);
}

// The key is the suffix of the AWS_ENDPOINT_URL_ variables. Letters become upper case and spaces
// become underscores, but words run together are not split: IoTTwinMaker gives IOTTWINMAKER, while
// "SSO OIDC" gives SSO_OIDC.
TEST(ServiceEnvKey, FromServiceIDs) {
  const std::pair<const char*, const char*> cases[] = {
      {"amp", "AMP"},
      {"Elasticsearch Service", "ELASTICSEARCH_SERVICE"},
      {"Redshift Serverless", "REDSHIFT_SERVERLESS"},
      {"IoTTwinMaker", "IOTTWINMAKER"},
      {"OpenSearchServerless", "OPENSEARCHSERVERLESS"},
      {"OAM", "OAM"},
      {"SSO OIDC", "SSO_OIDC"},
  };
  for (const auto& [id, key] : cases) EXPECT_EQ(ServiceEnvKey(id), key);
}

}  // namespace
}  // namespace platform::aws
