// Every operation of the client against the fake AWS server, which checks
// each request's signature with botocore and answers as AWS does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/aws/athena.h"
#include "platform/aws/config.h"
#include "platform/aws/elasticsearch.h"
#include "platform/aws/errors.h"
#include "platform/aws/oam.h"
#include "platform/aws/opensearchserverless.h"
#include "platform/aws/organizations.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/redshift.h"
#include "platform/aws/redshiftserverless.h"
#include "platform/aws/ssooidc.h"
#include "platform/aws/sts.h"
#include "platform/aws/twinmaker.h"
#include "testing/fake_env.h"
#include "testing/fakeaws_server.h"

namespace platform::aws {
namespace {

// Starts one fake server for the whole suite and gives each test a fresh configuration that points
// at it. Tests derive their client configuration from defaults_ through Member or Regional, which
// add the region.
class FakeAwsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by the tests of the suite, so requests of one test reach the same server process as
    // those of the next.
    server_ = new testing_support::FakeAwsServer(NIMBREL_SOURCE_DIR,
                                                 NIMBREL_AWS_TEST_DIR "/fakeaws_scenario.json");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // An empty URL marks a failed start. A fatal failure in SetUp makes gtest skip the test body,
    // so no test runs against a missing server.
    ASSERT_FALSE(server_->url().empty()) << "fake AWS server did not start";
    // Sends every service to the fake. Without it the clients would resolve real AWS host names.
    fx_.vars["AWS_ENDPOINT_URL"] = server_->url();
    fx_.vars["AWS_ACCESS_KEY_ID"] = "AKIAFAKECLIENT000001";
    fx_.vars["AWS_SECRET_ACCESS_KEY"] = "fake/client/secret/0000000000000000000000";
    auto cfg = LoadDefaultConfig({.Env = fx_.Env()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    defaults_ = *cfg;
    // Some calls are throttled on purpose; the short delay keeps their retries from slowing the
    // suite.
    defaults_.Retry.BaseDelay = std::chrono::milliseconds(5);
  }

  // A client configuration for a member account, as discovery builds it.
  Config Member(const std::string& account) {
    Config cfg = defaults_;
    cfg.Region = "eu-west-1";
    // The STS client is created while cfg still holds the base keys, and only then are the
    // credentials replaced by the role's. AssumeRole itself has to be signed with the base keys,
    // so the order must stay.
    cfg.Credentials = NewCredentialsCache(
        NewAssumeRoleProvider(NewSTSClient(cfg), "arn:aws:iam::" + account + ":role/OrgRole"));
    return cfg;
  }

  Config Regional() {
    Config cfg = defaults_;
    cfg.Region = "eu-west-1";
    return cfg;
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline testing_support::FakeAwsServer* server_ = nullptr;
  testing_support::EnvFixture fx_;
  // gtest creates a new fixture object for each test, so a test may change this without affecting
  // others.
  Config defaults_;
  base::Context ctx_;
};

TEST_F(FakeAwsTest, OrganizationsWithPaging) {
  // Uses defaults_ without a region: Organizations resolves to one home region per partition.
  auto org = NewOrganizationsClient(defaults_);
  std::vector<std::string> ids;
  std::optional<std::string> token;
  int pages = 0;
  // The first request carries no token, and the loop runs until a page arrives without one. Each
  // new token has to replace the old one, or the same page would be fetched again.
  do {
    auto page =
        org->ListAccountsForParent(ctx_, {.ParentId = "ou-a1b2-11111111", .NextToken = token});
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& a : page->Accounts) ids.push_back(a.Id + "/" + a.Status);
    token = page->NextToken;
    ++pages;
  } while (token);
  EXPECT_EQ(pages, 2);
  // The suspended account is in the list, so the client passes on each status and leaves filtering
  // to its caller.
  EXPECT_EQ(ids, (std::vector<std::string>{"222222222222/ACTIVE", "333333333333/SUSPENDED",
                                           "555555555555/ACTIVE"}));
  auto units = org->ListOrganizationalUnitsForParent(ctx_, {.ParentId = "ou-a1b2-11111111"});
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->OrganizationalUnits.size(), 1u);
  EXPECT_EQ(units->OrganizationalUnits[0].Id, "ou-a1b2-22222222");

  auto missing = org->ListAccountsForParent(ctx_, {.ParentId = "ou-a1b2-99999999"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode(missing.error()), "ParentNotFoundException");
  // Stops before the status number, which is not pinned here; the error code above identifies the
  // failure.
  EXPECT_TRUE(missing.error().Message().starts_with(
      "operation error Organizations: ListAccountsForParent, https response error StatusCode: "));
}

TEST_F(FakeAwsTest, PrometheusPagingAndInjectedError) {
  auto amp = NewPrometheusClient(Regional());
  std::vector<std::string> ids;
  std::optional<std::string> token;
  do {
    // Even a page size of 1000 does not promise a single page, so the token still has to be
    // followed.
    auto page = amp->ListWorkspaces(ctx_, {.MaxResults = 1000, .NextToken = token});
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& w : page->Workspaces) ids.push_back(w.WorkspaceId);
    token = page->NextToken;
  } while (token);
  EXPECT_EQ(ids, (std::vector<std::string>{"ws-a", "ws-b", "ws-c"}));

  auto ws = amp->DescribeWorkspace(ctx_, {.WorkspaceId = "ws-a"});
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(ws->Workspace.PrometheusEndpoint,
            "https://aps-workspaces.eu-west-1.amazonaws.com/workspaces/ws-a/");
  // ws-c appears in the listing above, but reading its details is refused. Access to the list says
  // nothing about access to an item.
  auto denied = amp->DescribeWorkspace(ctx_, {.WorkspaceId = "ws-c"});
  ASSERT_FALSE(denied);
  const ResponseError* resp = base::As<ResponseError>(denied.error());
  ASSERT_NE(resp, nullptr);
  // The request ID is not known in advance, so it is taken from the response layer of the error
  // and built into the expected text.
  EXPECT_EQ(denied.error().Message(),
            "operation error amp: DescribeWorkspace, https response error StatusCode: 403, "
            "RequestID: " +
                resp->RequestID + ", api error AccessDeniedException: no access to ws-c");
  // Needed as a separate check: with an empty ID the comparison above would still hold, since both
  // sides would lack it.
  EXPECT_FALSE(resp->RequestID.empty());
}

// Runs the read operations of the service clients with credentials of an assumed role. They cover
// both JSON and query protocols, so signing and decoding are exercised for each.
TEST_F(FakeAwsTest, MemberAccountThroughAssumedRole) {
  Config member = Member("222222222222");
  auto amp = NewPrometheusClient(member)->ListWorkspaces(ctx_, {});
  ASSERT_TRUE(amp) << amp.error().Message();
  ASSERT_EQ(amp->Workspaces.size(), 1u);
  // The base account lists ws-a to ws-c. Seeing ws-member-1 instead shows that the request was
  // signed with the role's credentials.
  EXPECT_EQ(amp->Workspaces[0].WorkspaceId, "ws-member-1");

  auto es = NewElasticsearchClient(member);
  auto names = es->ListDomainNames(ctx_, {});
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_EQ(names->DomainNames.size(), 2u);
  auto domains = es->DescribeElasticsearchDomains(ctx_, {.DomainNames = {"logs", "vpc"}});
  ASSERT_TRUE(domains) << domains.error().Message();
  ASSERT_EQ(domains->DomainStatusList.size(), 2u);
  // Branches on the name, so the order of the answer does not matter.
  for (const auto& d : domains->DomainStatusList) {
    if (d.DomainName == "logs") {
      EXPECT_EQ(d.Endpoint, "search-logs.eu-west-1.es.amazonaws.com");
      EXPECT_EQ(d.ElasticsearchVersion, "7.10");
    } else {
      // A domain inside a VPC has no single endpoint. Its address is in the Endpoints map under
      // "vpc", and a caller has to look in both places.
      EXPECT_FALSE(d.Endpoint);
      EXPECT_EQ(d.Endpoints.at("vpc"), "vpc-x.eu-west-1.es.amazonaws.com");
    }
  }

  auto aoss = NewOpenSearchServerlessClient(member);
  auto collections = aoss->ListCollections(ctx_, {});
  ASSERT_TRUE(collections) << collections.error().Message();
  ASSERT_EQ(collections->CollectionSummaries.size(), 1u);
  // An unknown name does not fail the batch. The call succeeds with one entry in the details and
  // one in the error details, so a caller must check both lists.
  auto details = aoss->BatchGetCollection(ctx_, {.Names = {"vectors", "missing"}});
  ASSERT_TRUE(details) << details.error().Message();
  ASSERT_EQ(details->CollectionDetails.size(), 1u);
  EXPECT_FALSE(details->CollectionDetails[0].CollectionEndpoint.empty());
  EXPECT_EQ(details->CollectionErrorDetails.size(), 1u);

  auto athena = NewAthenaClient(member);
  auto catalogs = athena->ListDataCatalogs(ctx_, {});
  ASSERT_TRUE(catalogs) << catalogs.error().Message();
  ASSERT_EQ(catalogs->DataCatalogsSummary.size(), 1u);
  auto dbs = athena->ListDatabases(ctx_, {.CatalogName = "AwsDataCatalog"});
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_EQ(dbs->DatabaseList.size(), 2u);
  // Throttled twice, then answered: within the three attempts.
  auto groups = athena->ListWorkGroups(ctx_, {});
  // Succeeds only if throttling errors are retried; with fewer than three attempts the call would
  // end in an error.
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->WorkGroups.size(), 1u);
  EXPECT_EQ(groups->WorkGroups[0].Name, "primary");

  auto clusters = NewRedshiftClient(member)->DescribeClusters(ctx_, {});
  ASSERT_TRUE(clusters) << clusters.error().Message();
  ASSERT_EQ(clusters->Clusters.size(), 1u);
  EXPECT_EQ(clusters->Clusters[0].ClusterIdentifier, "warehouse");
  EXPECT_EQ(clusters->Clusters[0].DBName, "dev");
  EXPECT_EQ(clusters->Clusters[0].MasterUsername, "awsuser");
  auto workgroups = NewRedshiftServerlessClient(member)->ListWorkgroups(ctx_, {});
  ASSERT_TRUE(workgroups) << workgroups.error().Message();
  ASSERT_EQ(workgroups->Workgroups.size(), 1u);
  EXPECT_EQ(workgroups->Workgroups[0].WorkgroupName, "adhoc");

  auto twin = NewTwinMakerClient(member);
  auto spaces = twin->ListWorkspaces(ctx_, {});
  ASSERT_TRUE(spaces) << spaces.error().Message();
  ASSERT_EQ(spaces->WorkspaceSummaries.size(), 2u);
  for (const auto& s : spaces->WorkspaceSummaries) {
    if (s.WorkspaceId == "factory") {
      // The ARN comes from the listing and is optional there, so the "factory" workspace must have
      // one for this dereference to be valid.
      auto tags = twin->ListTagsForResource(ctx_, {.ResourceARN = *s.Arn});
      ASSERT_TRUE(tags) << tags.error().Message();
      EXPECT_EQ(tags->Tags.at("TwinMakerDashboardRole"),
                "arn:aws:iam::222222222222:role/Dashboard");
    } else {
      // A field absent from the answer stays unset and does not become an empty string.
      EXPECT_FALSE(s.Description);
    }
  }

  auto sinks = NewOAMClient(member)->ListSinks(ctx_, {});
  ASSERT_TRUE(sinks) << sinks.error().Message();
  EXPECT_EQ(sinks->Items.size(), 1u);
}

TEST_F(FakeAwsTest, RoleThatCannotBeAssumed) {
  Config cfg = Regional();
  // The STS client uses the base keys, which are valid. What fails is the permission to assume
  // this role, before any request to OAM can be signed.
  cfg.Credentials = NewCredentialsCache(
      NewAssumeRoleProvider(NewSTSClient(cfg), "arn:aws:iam::222222222222:role/NotAllowed"));
  auto r = NewOAMClient(cfg)->ListSinks(ctx_, {});
  ASSERT_FALSE(r);
  // The text nests both operations: the OAM call on the outside, the STS call that caused the
  // failure inside. It is matched in two parts because the request ID between them varies.
  EXPECT_TRUE(r.error().Message().starts_with(
      "operation error OAM: ListSinks, get identity: get credentials: failed to refresh cached "
      "credentials, operation error STS: AssumeRole, https response error StatusCode: 403, "
      "RequestID: "))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find(", api error AccessDenied: "), std::string::npos);
}

TEST_F(FakeAwsTest, WrongSecretIsRejectedBySignatureCheck) {
  Config cfg = Regional();
  // The key ID is known to the server and only the secret is wrong, so the refusal comes from
  // comparing signatures and not from an unknown key.
  cfg.Credentials = NewStaticCredentialsProvider("AKIAFAKECLIENT000001", "not-the-secret");
  auto r = NewAthenaClient(cfg)->ListDataCatalogs(ctx_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "InvalidSignatureException");
  // Error text tends to end up in logs, so the secret must not appear in it.
  EXPECT_EQ(r.error().Message().find("not-the-secret"), std::string::npos);
}

// An SSO profile signed in with `aws sso login`: its cached token is
// exchanged at the fake portal for role credentials that the fake accepts,
// renewed through the fake OIDC service when it has expired.
TEST_F(FakeAwsTest, SSOProfiles) {
  const std::string session_config =
      "[default]\nregion = eu-west-1\nsso_session = corp\nsso_account_id = 222222222222\n"
      "sso_role_name = ReadOnly\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
      "sso_region = eu-west-1\n";
  const std::string legacy_config =
      "[default]\nregion = eu-west-1\nsso_start_url = https://corp.awsapps.com/start\n"
      "sso_region = eu-west-1\nsso_account_id = 222222222222\nsso_role_name = ReadOnly\n";
  // Each case is a config file, the token cache file that a sign-in would have left, and the
  // expected outcome. The cache key is the session name for a profile with sso_session and the
  // start URL for the legacy form.
  struct Case {
    const char* name;
    std::string config, cache_key;
    nlohmann::json token;
    // Empty: the call succeeds; else a part of the error text.
    std::string want_error;
  };
  // Renewing a token needs the client registration besides the refresh token, and the registration
  // must not have expired itself.
  const nlohmann::json registration = {{"clientId", "sso-client"},
                                       {"clientSecret", "sso-client-secret-value"},
                                       {"registrationExpiresAt", "2099-01-01T00:00:00Z"}};
  nlohmann::json expired_refreshable = registration;
  // The access token expired in 2020, which forces a renewal before the portal can be asked for
  // role credentials.
  expired_refreshable.update({{"accessToken", "sso-access-old"},
                              {"expiresAt", "2020-01-01T00:00:00Z"},
                              {"refreshToken", "sso-refresh-value-1"}});
  const Case cases[] = {
      {"legacy profile, valid token",
       legacy_config,
       "https://corp.awsapps.com/start",
       {{"accessToken", "sso-access-valid"}, {"expiresAt", "2099-01-01T00:00:00Z"}},
       ""},
      {"session, expired token renewed", session_config, "corp", expired_refreshable, ""},
      {"SSO profile as the source of a role",
       "[default]\nregion = eu-west-1\nrole_arn = arn:aws:iam::222222222222:role/OrgRole\n"
       "source_profile = sso\n"
       "[profile sso]\nsso_session = corp\nsso_account_id = 222222222222\n"
       "sso_role_name = ReadOnly\n"
       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
       "sso_region = eu-west-1\n",
       "corp",
       {{"accessToken", "sso-access-valid"}, {"expiresAt", "2099-01-01T00:00:00Z"}},
       ""},
      {"session, expired token without refresh token",
       session_config,
       "corp",
       {{"accessToken", "sso-access-old"}, {"expiresAt", "2020-01-01T00:00:00Z"}},
       "cannot be renewed (the token cache holds no refresh token): run \"aws sso login "
       "--sso-session corp\" to sign in again"},
      {"session, token the portal does not know",
       session_config,
       "corp",
       {{"accessToken", "sso-access-revoked"}, {"expiresAt", "2099-01-01T00:00:00Z"}},
       "the SSO session of sso-session \"corp\" is no longer valid: run \"aws sso login "
       "--sso-session corp\" to sign in again, operation error SSO: GetRoleCredentials, https "
       "response error StatusCode: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so a cached token cannot serve the next case. No access
    // keys are set, so the credentials have to come from the profile.
    testing_support::EnvFixture fx;
    fx.vars["AWS_ENDPOINT_URL"] = server_->url();
    fx.vars["AWS_CONFIG_FILE"] = fx.Write("config", c.config);
    std::string cache = SSOTokenCachePath(fx.dir(), c.cache_key);
    // The cache path is absolute, while Write is given a name inside the directory. With a
    // directory "/tmp/x" of 6 characters, the name starts at offset 7, after the slash.
    fx.Write(cache.substr(fx.dir().size() + 1), c.token.dump());
    // Loading succeeds in the failing cases too. The token is used when the first request needs
    // credentials, so the error shows up in the call below.
    auto cfg = LoadDefaultConfig({.Env = fx.Env()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->Retry.BaseDelay = std::chrono::milliseconds(5);

    auto amp = NewPrometheusClient(*cfg)->ListWorkspaces(ctx_, {});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(amp);
      EXPECT_NE(amp.error().Message().find(c.want_error), std::string::npos)
          << amp.error().Message();
      // The error may tell the user how to sign in again but must not quote a token or client
      // secret. "sso-refresh-value" is a common start, so it also catches a renewed value.
      for (const char* secret : {"sso-access-old", "sso-access-revoked", "sso-refresh-value",
                                 "sso-client-secret-value"}) {
        EXPECT_EQ(amp.error().Message().find(secret), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(amp) << amp.error().Message();
    // The credentials act in the profile's account.
    ASSERT_EQ(amp->Workspaces.size(), 1u);
    EXPECT_EQ(amp->Workspaces[0].WorkspaceId, "ws-member-1");
    // Just one case has a refresh token. The renewal must be written back: the old tokens are
    // replaced, since a refresh token may be good for one use, while the client registration
    // stays.
    if (c.token.contains("refreshToken")) {
      std::ifstream in(cache);
      auto doc = nlohmann::json::parse(in);
      EXPECT_NE(doc["accessToken"], "sso-access-old");
      EXPECT_NE(doc["refreshToken"], "sso-refresh-value-1");
      EXPECT_EQ(doc["clientSecret"], "sso-client-secret-value");
      struct stat st {};
      ASSERT_EQ(stat(cache.c_str(), &st), 0);
      // The file holds live tokens, so only its owner may read or write it. The mask removes the
      // file type bits from the mode.
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }
  }
}

// Sends every request to the fake while keeping the host it was signed for
// in its Host header, and notes that host: FIPS and dual-stack endpoints
// resolve to real AWS names, which the fake answers in their place.
class RedirectingHttpClient : public HttpClient {
 public:
  // The base must not end in a slash, because the path appended to it starts with one.
  explicit RedirectingHttpClient(std::string base) : base_(std::move(base)) {}

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    HttpRequest out = req;
    size_t host_start = out.url.find("://") + 3;
    size_t path_start = out.url.find('/', host_start);
    {
      // Guards the list alone. The lock is released before the network call, so parallel requests
      // do not wait for each other.
      std::lock_guard lock(mu_);
      hosts.push_back(out.url.substr(host_start, path_start - host_start));
    }
    out.url = base_ + out.url.substr(path_start);
    return SharedHttpClient()->Do(ctx, out);
  }

  // Holds one entry per request in the order sent, retries included.
  std::vector<std::string> hosts;

 private:
  std::string base_;
  std::mutex mu_;
};

TEST_F(FakeAwsTest, FIPSAndDualStackEndpoints) {
  // Uses its own environment because the one from SetUp contains AWS_ENDPOINT_URL, which cannot be
  // combined with these variants.
  testing_support::EnvFixture fx;
  fx.vars["AWS_ACCESS_KEY_ID"] = "AKIAFAKECLIENT000001";
  fx.vars["AWS_SECRET_ACCESS_KEY"] = "fake/client/secret/0000000000000000000000";
  fx.vars["AWS_REGION"] = "eu-west-1";
  fx.vars["AWS_USE_FIPS_ENDPOINT"] = "true";
  fx.vars["AWS_USE_DUALSTACK_ENDPOINT"] = "true";
  // The test keeps a pointer to the client so it can read the hosts after the calls.
  auto http = std::make_shared<RedirectingHttpClient>(server_->url());
  auto cfg = LoadDefaultConfig({.Env = fx.Env(), .HTTPClient = http});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  Config member = *cfg;
  member.Credentials = NewCredentialsCache(
      NewAssumeRoleProvider(NewSTSClient(member), "arn:aws:iam::222222222222:role/OrgRole"));
  auto amp = NewPrometheusClient(member)->ListWorkspaces(ctx_, {});
  ASSERT_TRUE(amp) << amp.error().Message();
  ASSERT_EQ(amp->Workspaces.size(), 1u);
  // STS comes first, as the role's credentials are needed to sign the second request. Exactly two
  // entries also mean that nothing was retried, and both hosts carry "-fips" and the dual-stack
  // suffix.
  EXPECT_EQ(http->hosts,
            (std::vector<std::string>{"sts-fips.eu-west-1.api.aws", "aps-fips.eu-west-1.api.aws"}));

  // With a configured URL the variants cannot apply: the call fails rather
  // than leave FIPS endpoints unused.
  fx.vars["AWS_ENDPOINT_URL"] = server_->url();
  // The configuration loads without complaint; the clash is found when a call resolves its
  // endpoint.
  cfg = LoadDefaultConfig({.Env = fx.Env()});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto refused = NewPrometheusClient(*cfg)->ListWorkspaces(ctx_, {});
  ASSERT_FALSE(refused);
  // Both variants are on, and the FIPS conflict is the one reported.
  EXPECT_EQ(refused.error().Message(),
            "operation error amp: ListWorkspaces, resolve endpoint: Invalid Configuration: FIPS "
            "and custom endpoint are not supported");
}

// The fake refuses a signature more than 15 minutes off its own clock, as
// AWS does. A client whose clock is 40 minutes ahead, on STS and on a member
// account's service (query and JSON protocols), corrects itself from the
// refusal's Date header once; later clients of the same configuration sign
// at the right time from the start. The corrected requests are counted as
// retries of their operations.
TEST_F(FakeAwsTest, SkewedClockIsCorrectedFromTheRefusal) {
  auto metrics = std::make_shared<ClientMetrics>();
  // Set before any client is built, because Member and Regional copy defaults_. The same holds for
  // the metrics below.
  defaults_.Now = [] { return WallClock::now() + std::chrono::minutes(40); };
  defaults_.Metrics = metrics;
  Config member = Member("222222222222");
  auto sinks = NewOAMClient(member)->ListSinks(ctx_, {});
  ASSERT_TRUE(sinks) << sinks.error().Message();
  // The offset is server time minus client time, about -40 minutes, so adding 40 leaves nearly
  // zero. The minute of tolerance covers elapsed time and the whole seconds of a Date header. It
  // was learned through a copy of defaults_ and is visible here, so the copies share one store.
  EXPECT_LT(std::chrono::abs(defaults_.TimeOffsets->For(server_->url())->Get() +
                             std::chrono::minutes(40)),
            std::chrono::minutes(1));
  // Finds the retry counter whose first label is the operation and second the service. It returns
  // -1 when there is no such series, so an expected 0 means the operation was recorded and needed
  // no retry.
  auto retries = [&](std::string_view service, std::string_view operation) {
    std::vector<metrics::MetricFamily> out;
    for (const auto& c : metrics->Collectors()) EXPECT_FALSE(c->Collect(out));
    for (const auto& f : out) {
      if (f.name != "aws_client_retries_total") continue;
      for (const auto& m : f.metrics) {
        if (m.labels.at(0).value == operation && m.labels.at(1).value == service) return m.value;
      }
    }
    return -1.0;
  };
  // STS met the skew first; by the time the role's credentials were used the
  // offset was known.
  EXPECT_EQ(retries("STS", "AssumeRole"), 1);
  // The OAM request was signed with corrected time at its first attempt.
  EXPECT_EQ(retries("OAM", "ListSinks"), 0);

  // A new client with the base keys instead of the role's still needs no retry, so the correction
  // belongs to the endpoint and not to a client or its credentials.
  auto catalogs = NewAthenaClient(Regional())->ListDataCatalogs(ctx_, {});
  ASSERT_TRUE(catalogs) << catalogs.error().Message();
  EXPECT_EQ(retries("Athena", "ListDataCatalogs"), 0);
}

}  // namespace
}  // namespace platform::aws
