// IAM Identity Center (SSO) credentials: the token cache that `aws sso login`
// writes, its renewal through CreateToken, and the role credentials of the
// portal, against canned answers.
#include "platform/aws/sso.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fake_http.h"
#include "platform/aws/config.h"
#include "platform/aws/ssooidc.h"
#include "testing/fake_env.h"

namespace platform::aws {
namespace {

using testing::Answer;
using testing::FakeHttpClient;
using testing_support::EnvFixture;
using Json = nlohmann::json;

// Checks two layers of SSO sign-in without a network: a token provider working on a cache file in
// a temporary directory, and the path from a profile in a config file to role credentials. In the
// first fixture a fake OIDC endpoint checks the renewal request and either renews or refuses. Its
// handler and the provider's clock read the fixture's fields at call time, so a test can change
// the status, the expected refresh token or the time between calls. The cache path is different:
// it must be set before the file is written and the provider built. The second fixture writes the
// config and the cache, then loads and retrieves in one helper.
const WallClock::time_point kNow = WallClock::from_time_t(1800000000);  // 2027-01-15T08:00:00Z

// A file that cannot be opened gives an empty string, which makes a following Json::parse throw.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SSOTokenCache, PathIsTheSHA1OfSessionNameOrStartURL) {
  // As the CLI names the files: sha1 of the sso-session name, or of the
  // start URL for profiles without a session.
  EXPECT_EQ(SSOTokenCachePath("/home/op", "corp"),
            "/home/op/.aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json");
  EXPECT_EQ(SSOTokenCachePath("/home/op", "https://corp.awsapps.com/start"),
            "/home/op/.aws/sso/cache/a51746d4aa793ae07b25e90c3a5db96fc7832bd7.json");
}

// A token cache file and an OIDC service that renews tokens (or refuses to).
class SSOTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = SSOTokenCachePath(fx_.dir(), "corp");
    oidc_status_ = 200;
    // The handler captures the fixture, not copies of its values, so a test may set want_refresh_
    // or oidc_status_ after the provider exists and still affect the next request.
    http_ = std::make_shared<FakeHttpClient>([this](const HttpRequest& req) {
      auto body = Json::parse(req.body);
      EXPECT_EQ(req.url, "https://oidc.eu-west-1.amazonaws.com/token");
      // CreateToken goes out unsigned; the client id and secret in the body identify the caller
      // instead.
      EXPECT_EQ(FakeHttpClient::Header(req, "Authorization"), "");
      EXPECT_EQ(body["grantType"], "refresh_token");
      EXPECT_EQ(body["clientId"], "client-1");
      EXPECT_EQ(body["clientSecret"], "client-secret-value");
      EXPECT_EQ(body["refreshToken"], want_refresh_);
      // Runs after the request is checked and before the answer is returned, so whatever the hook
      // writes lands while the provider is still waiting for its renewal.
      if (on_create_token_) on_create_token_();
      if (oidc_status_ != 200) {
        return base::Result<HttpResponse>(Answer(
            oidc_status_,
            R"({"error":"invalid_grant","error_description":"Invalid refresh token provided"})",
            {{"x-amzn-errortype", "InvalidGrantException:"}}));
      }
      // The lifetime is relative: 28800 seconds is 8 hours, so a renewal at kNow (08:00Z) expires
      // at 16:00Z the same day.
      return base::Result<HttpResponse>(Answer(
          200, R"({"accessToken":"renewed-access-token","tokenType":"Bearer","expiresIn":28800,)"
               R"("refreshToken":"renewed-refresh-token"})"));
    });
  }

  // Writes the cache file as `aws sso login` leaves it.
  void WriteToken(std::chrono::seconds expires_in, bool with_refresh = true,
                  const std::string& registration_expires = "2099-01-01T00:00:00Z") {
    // The expiry counts from kNow, not from now_, and may lie in the past: -3600 seconds gives
    // 07:00:00Z.
    Json doc = {{"startUrl", "https://corp.awsapps.com/start"},
                {"region", "eu-west-1"},
                {"accessToken", "cached-access-token"},
                {"expiresAt", Format(kNow + expires_in)}};
    // Without a refresh token the client registration is left out too, and registration_expires is
    // ignored.
    if (with_refresh) {
      doc["refreshToken"] = "refresh-token-value";
      doc["clientId"] = "client-1";
      doc["clientSecret"] = "client-secret-value";
      doc["registrationExpiresAt"] = registration_expires;
    }
    // Write takes a name relative to the fixture's directory, so the directory and the slash after
    // it are cut off; the + 1 is that slash.
    fx_.Write(path_.substr(fx_.dir().size() + 1), doc.dump());
  }

  // Formats in UTC whatever the machine's time zone. kNow becomes 2027-01-15T08:00:00Z, 20
  // characters and a terminator, which fits the buffer.
  static std::string Format(WallClock::time_point t) {
    std::time_t secs = WallClock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  // Builds a new provider on every call, with no memory of earlier tokens or failed renewals.
  // Tests of what a provider remembers must keep one and call Token on it repeatedly.
  std::unique_ptr<SSOTokenProvider> Provider(bool refresh = true) {
    Config cfg;
    cfg.Region = "eu-west-1";
    cfg.HTTPClient = http_;
    // With a single attempt, a refused renewal is one request, so the request counts in the tests
    // equal the number of renewals tried.
    cfg.Retry.MaxAttempts = 1;
    SSOTokenProviderOptions opts;
    opts.CacheFile = path_;
    opts.SessionLabel = "sso-session \"corp\"";
    opts.LoginCommand = "aws sso login --sso-session corp";
    opts.Refresh = refresh;
    // Reads now_ at the time of the call, so moving now_ also moves time for a provider already
    // built.
    opts.Now = [this] { return now_; };
    opts.Warnings = warnings_;
    return NewSSOTokenProvider(NewSSOOIDCClient(cfg), std::move(opts));
  }

  // Warnings as the app would log them.
  struct RecordingWarnings : WarningObserver {
    void OnTokenCacheWriteFailed(std::string_view session, std::string_view cache_file,
                                 std::string_view error) override {
      // Keeps a warning as one line, label then file then error, so a test can check its start and
      // search the whole of it for secrets.
      lines.push_back(std::string(session) + " " + std::string(cache_file) + ": " +
                      std::string(error));
    }
    std::vector<std::string> lines;
  };

  EnvFixture fx_;
  std::string path_;
  // Shared with every provider the fixture builds, so lines add up over a whole test.
  std::shared_ptr<RecordingWarnings> warnings_ = std::make_shared<RecordingWarnings>();
  // The refresh token the next renewal must send; a test changes it once the token has been
  // rotated.
  std::string want_refresh_ = "refresh-token-value";
  std::function<void()> on_create_token_;
  int oidc_status_ = 200;
  WallClock::time_point now_ = kNow;
  std::shared_ptr<FakeHttpClient> http_;
  base::Context ctx_;
};

// One hour left is enough to use the token without renewal; the tests below renew with ten minutes
// left.
TEST_F(SSOTokenTest, FreshTokenIsUsedAsItIs) {
  WriteToken(std::chrono::hours(1));
  auto token = Provider()->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "cached-access-token");
  EXPECT_TRUE(http_->requests.empty());
}

TEST_F(SSOTokenTest, RenewalNearOrAfterExpiryIsWrittenBack) {
  for (auto expires_in : {std::chrono::seconds(10 * 60), std::chrono::seconds(-3600)}) {
    SCOPED_TRACE(expires_in.count());
    // The fake client lives across both rounds, so the first round's request must be dropped for
    // the count of one to hold.
    http_->requests.clear();
    // Also puts the original refresh token back, since the first round replaced it in the file and
    // the handler expects the original.
    WriteToken(expires_in);
    auto token = Provider()->Token(ctx_);
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->AccessToken, "renewed-access-token");
    EXPECT_EQ(token->Expires, kNow + std::chrono::seconds(28800));
    EXPECT_EQ(http_->requests.size(), 1u);

    // The file now holds the renewed token and the rotated refresh token,
    // keeps the client registration, and stays private.
    auto doc = Json::parse(ReadText(path_));
    EXPECT_EQ(doc["accessToken"], "renewed-access-token");
    EXPECT_EQ(doc["expiresAt"], Format(kNow + std::chrono::seconds(28800)));
    EXPECT_EQ(doc["refreshToken"], "renewed-refresh-token");
    // The renewal answer carries no client id or start URL, so these can only have come from the
    // old document.
    EXPECT_EQ(doc["clientId"], "client-1");
    EXPECT_EQ(doc["startUrl"], "https://corp.awsapps.com/start");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
}

TEST_F(SSOTokenTest, RenewedTokenThatCannotBeWrittenBackIsKeptAndWarnedOf) {
  // A cache file whose temporary sibling's name is too long to create.
  path_ = fx_.Path(std::string(245, 't') + ".json");
  // The name is 245 + 5 = 250 bytes, within the usual limit of 255, so the cache file itself can
  // be created while a sibling with a longer suffix cannot.
  WriteToken(std::chrono::minutes(10));
  const std::string before = ReadText(path_);
  auto provider = Provider();
  auto token = provider->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "renewed-access-token");
  // A failed write must leave the old file whole, not truncated or half written.
  EXPECT_EQ(ReadText(path_), before);
  ASSERT_EQ(warnings_->lines.size(), 1u);
  const std::string& warning = warnings_->lines[0];
  EXPECT_TRUE(warning.starts_with("sso-session \"corp\" " + path_ + ": ")) << warning;
  for (const char* secret : {"cached-access-token", "renewed-access-token", "refresh-token-value",
                             "renewed-refresh-token", "client-secret-value"}) {
    EXPECT_EQ(warning.find(secret), std::string::npos) << warning;
  }

  // The renewed token serves until it nears its own expiry; then it is
  // renewed with the refresh token that came with it, not the spent one
  // still in the file.
  now_ += std::chrono::hours(7);
  // The token expires 8 hours after kNow, so one hour is left here and no request is made,
  // although the copy in the file has long expired.
  token = provider->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "renewed-access-token");
  EXPECT_EQ(http_->requests.size(), 1u);
  // Now 7 h 50 min after kNow, with ten minutes left, which brings on the second renewal.
  now_ += std::chrono::minutes(50);
  // Must be set before the call, because the handler compares it while the renewal runs.
  want_refresh_ = "renewed-refresh-token";
  token = provider->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->Expires, now_ + std::chrono::seconds(28800));
  EXPECT_EQ(http_->requests.size(), 2u);
}

TEST_F(SSOTokenTest, CacheFileChangedDuringRenewalWins) {
  WriteToken(std::chrono::minutes(10));
  // Has no startUrl or region, unlike the file it replaces, so comparing whole documents also
  // shows up a merge of the old fields.
  const Json signed_in = {{"accessToken", "signed-in-again"},
                          {"expiresAt", Format(kNow + std::chrono::hours(8))},
                          {"refreshToken", "new-refresh-token"},
                          {"clientId", "client-1"},
                          {"clientSecret", "client-secret-value"}};
  // `aws sso login` writes the cache while our renewal is on its way.
  on_create_token_ = [&] { fx_.Write(path_.substr(fx_.dir().size() + 1), signed_in.dump()); };
  auto provider = Provider();
  auto token = provider->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  // The call already under way still returns the token it obtained; it just does not write it over
  // the newer file.
  EXPECT_EQ(token->AccessToken, "renewed-access-token");
  EXPECT_EQ(Json::parse(ReadText(path_)), signed_in);
  // Leaving the newer file alone is not a failed write, so nothing is reported.
  EXPECT_TRUE(warnings_->lines.empty());

  // The same provider notices the changed file and prefers it to the token it holds. That token
  // has 8 hours left, so the request count stays at one.
  token = provider->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "signed-in-again");
  EXPECT_EQ(http_->requests.size(), 1u);
}

TEST_F(SSOTokenTest, FailedRenewalOfAValidTokenKeepsItAndWaitsBeforeTrying) {
  WriteToken(std::chrono::minutes(10));
  oidc_status_ = 400;
  auto provider = Provider();
  // The clock stands still over the three calls: the first tries to renew and fails, the other two
  // return the cached token without asking again.
  for (int i = 0; i < 3; ++i) {
    auto token = provider->Token(ctx_);
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->AccessToken, "cached-access-token");
  }
  EXPECT_EQ(http_->requests.size(), 1u);
  // After 61 seconds the wait is over and the next call tries again, bringing the count to two.
  // The token still has almost nine minutes, so the call succeeds even though the renewal is
  // refused.
  now_ += std::chrono::seconds(61);
  ASSERT_TRUE(provider->Token(ctx_));
  EXPECT_EQ(http_->requests.size(), 2u);
}

TEST_F(SSOTokenTest, ExpiredTokenThatCannotBeRenewed) {
  struct Case {
    const char* name;
    bool with_refresh;
    std::string registration_expires;
    int oidc_status;
    bool refresh;
    // The reason expected in the middle of the message; its opening and closing advice are the
    // same for every case.
    std::string want;
  };
  const Case cases[] = {
      {"no refresh token", false, "", 200, true, "the token cache holds no refresh token"},
      {"registration expired", true, "2020-01-01T00:00:00Z", 200, true,
       "its client registration expired at 2020-01-01T00:00:00Z"},
      {"refresh refused", true, "2099-01-01T00:00:00Z", 400, true,
       "renewing it failed: operation error SSO OIDC: CreateToken, https response error "
       "StatusCode: 400"},
      {"legacy profile", true, "2099-01-01T00:00:00Z", 200, false,
       "a profile with sso_start_url and no sso_session is never renewed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One second past expiry is enough: there is no valid token to fall back on, so a renewal that
    // is impossible or refused becomes an error.
    WriteToken(-std::chrono::seconds(1), c.with_refresh, c.registration_expires);
    oidc_status_ = c.oidc_status;
    // A new provider for each case, so the pause after one refused renewal cannot affect the next.
    auto token = Provider(c.refresh)->Token(ctx_);
    ASSERT_FALSE(token);
    const std::string text = token.error().Message();
    EXPECT_TRUE(text.starts_with("the SSO session of sso-session \"corp\" expired at ")) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("run \"aws sso login --sso-session corp\" to sign in again"))
        << text;
    for (const char* secret :
         {"cached-access-token", "refresh-token-value", "client-secret-value"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(SSOTokenTest, MissingOrBrokenCacheFile) {
  // Nothing has written the cache yet, so the file does not exist.
  auto missing = Provider()->Token(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "no cached SSO token for sso-session \"corp\" (" + path_ +
                "): run \"aws sso login --sso-session corp\" to sign in");
  // The closing brace is missing. JSON parse errors can quote the input they stopped at, so the
  // message is checked for the access token.
  fx_.Write(path_.substr(fx_.dir().size() + 1), R"({"accessToken": "cached-access-token")");
  auto broken = Provider()->Token(ctx_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().find("cached-access-token"), std::string::npos);
}

TEST_F(SSOTokenTest, OversizedOrDeeplyNestedCacheFileIsRefused) {
  // A renewal copies and writes the document, both of which recurse once
  // per level of nesting; neither file may get that far.
  struct Case {
    const char* name;
    std::string extra;  // the value of one more member beside the token
    std::string want;
  };
  // The string alone is 1,048,576 characters, so with its quotes and the other members the file
  // passes 1 MiB. The arrays take only 20,000 bytes, so that case is refused for depth and not for
  // size.
  const Case cases[] = {
      {"larger than 1 MiB", "\"" + std::string(1 << 20, 'x') + "\"", "is larger than 1 MiB"},
      {"10,000 nested arrays", std::string(10000, '[') + std::string(10000, ']'),
       "nests deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteToken(std::chrono::minutes(10));
    std::string text = ReadText(path_);
    // Position 1 is just after the opening brace, so the new member comes first and the document
    // stays valid JSON.
    text.insert(1, "\"extra\":" + c.extra + ",");
    fx_.Write(path_.substr(fx_.dir().size() + 1), text);
    auto token = Provider()->Token(ctx_);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), "the SSO token cache file " + path_ + " " + c.want +
                                           ": run \"aws sso login --sso-session corp\" to sign "
                                           "in again");
    // Ten minutes left would normally bring on a renewal; no request shows that the file was
    // refused before that.
    EXPECT_TRUE(http_->requests.empty());
  }
  // Nesting as deep as the bound, and brackets inside strings, are read.
  WriteToken(std::chrono::hours(1));
  std::string text = ReadText(path_);
  // The enclosing object is one level and the 63 arrays make 64, exactly the bound. The 100
  // brackets in the note are text and must not count.
  text.insert(1, "\"extra\":" + std::string(63, '[') + std::string(63, ']') + ",\"note\":\"" +
                     std::string(100, '[') + "\",");
  fx_.Write(path_.substr(fx_.dir().size() + 1), text);
  auto token = Provider()->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
}

TEST_F(SSOTokenTest, RenewedCacheFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner takes root";
  // A cache that belongs to someone else (an operator's account the plugin
  // runs beside) stays theirs once the renewed token is written over it.
  WriteToken(std::chrono::minutes(10));
  // chown takes plain numbers, so no such user or group has to exist on the machine.
  ASSERT_EQ(chown(path_.c_str(), 4321, 8765), 0);
  auto token = Provider()->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(Json::parse(ReadText(path_))["accessToken"], "renewed-access-token");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // A file newly created by root would belong to root, so a write that replaces the cache has to
  // hand the ownership over as well.
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(warnings_->lines.empty());
}

// The whole chain from the shared config files, with a canned portal.
class SSOProfileTest : public ::testing::Test {
 protected:
  base::Result<Credentials> Retrieve(const std::string& config, const std::string& cache_key,
                                     int portal_status = 200) {
    // Write returns the full path, which the variable passes to the config loader.
    fx_.vars["AWS_CONFIG_FILE"] = fx_.Write("cfg", config);
    // The time ends in UTC where the other fixture writes Z, so both spellings must parse. No
    // clock is passed in here, hence the distant year.
    Json doc = {{"accessToken", "cached-access-token"}, {"expiresAt", "2099-01-01T00:00:00UTC"}};
    std::string cache = SSOTokenCachePath(fx_.dir(), cache_key);
    fx_.Write(cache.substr(fx_.dir().size() + 1), doc.dump());
    // portal_status is captured by value because the handler is stored in http_ and outlives this
    // call.
    http_ = std::make_shared<FakeHttpClient>([portal_status](const HttpRequest& req) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.url,
                "https://portal.sso.eu-west-1.amazonaws.com/federation/"
                "credentials?role_name=ReadOnly&account_id=111111111111");
      // The portal takes the cached token in its own header, and the request is not signed.
      EXPECT_EQ(FakeHttpClient::Header(req, "x-amz-sso_bearer_token"), "cached-access-token");
      EXPECT_EQ(FakeHttpClient::Header(req, "Authorization"), "");
      if (portal_status != 200) {
        return base::Result<HttpResponse>(
            Answer(portal_status, R"({"message":"Session token not found or invalid"})",
                   {{"x-amzn-errortype", "UnauthorizedException:"}}));
      }
      // The portal gives the expiry in milliseconds: 1800003600000 is 1800003600 seconds, one hour
      // after kNow.
      return base::Result<HttpResponse>(
          Answer(200, R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"s",)"
                      R"("sessionToken":"t","expiration":1800003600000}})"));
    });
    auto cfg = LoadDefaultConfig({.Env = fx_.Env(), .HTTPClient = http_});
    if (!cfg) return base::Fail(cfg.error());
    cfg->Retry.MaxAttempts = 1;
    return cfg->Credentials->Retrieve(ctx_);
  }

  EnvFixture fx_;
  std::shared_ptr<FakeHttpClient> http_;
  base::Context ctx_;
};

TEST_F(SSOProfileTest, SessionAndLegacyForms) {
  struct Case {
    const char* name;
    std::string config, cache_key;
  };
  // The first profile sets region to us-east-1 but sso_region to eu-west-1, and the handler
  // insists on eu-west-1, so the portal's host must follow sso_region. The second has no region at
  // all and its cache file is keyed by the start URL.
  const Case cases[] = {
      {"sso-session",
       "[default]\nsso_session = corp\nsso_account_id = 111111111111\n"
       "sso_role_name = ReadOnly\nregion = us-east-1\n"
       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
       "sso_region = eu-west-1\n",
       "corp"},
      {"legacy",
       "[default]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
       "sso_account_id = 111111111111\nsso_role_name = ReadOnly\n",
       "https://corp.awsapps.com/start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = Retrieve(c.config, c.cache_key);
    ASSERT_TRUE(creds) << creds.error().Message();
    EXPECT_EQ(creds->AccessKeyID, "ASIASSO");
    EXPECT_EQ(creds->Source, "SSOProvider");
    EXPECT_EQ(creds->Expires, WallClock::from_time_t(1800003600));
    EXPECT_EQ(http_->requests.size(), 1u);
  }
}

TEST_F(SSOProfileTest, RefusedTokenTellsToSignInAgain) {
  // Must be set before Retrieve, which loads the configuration and picks the profile there.
  fx_.vars["AWS_PROFILE"] = "dev";
  auto creds = Retrieve(
      "[profile dev]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
      "sso_account_id = 111111111111\nsso_role_name = ReadOnly\n",
      "https://corp.awsapps.com/start", 401);
  ASSERT_FALSE(creds);
  const std::string text = creds.error().Message();
  // Without a session the advice names the profile, and the portal's own error follows it, so the
  // cause stays visible.
  EXPECT_NE(text.find("the SSO session of profile \"dev\" is no longer valid: run \"aws sso login "
                      "--profile dev\" to sign in again, operation error SSO: "
                      "GetRoleCredentials, https response error StatusCode: 401"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("cached-access-token"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform::aws
