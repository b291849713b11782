/*
 * Checks how configurations and clients are made for a region and an account, with no real AWS
 * behind them. STSRecorder takes the place of STS: its factory notes the configuration of each STS
 * client, and those clients note each AssumeRole. Defaults and Settings supply the inputs to the
 * code under test. The builder tests capture the configurations handed to client constructors and
 * retrieve credentials from them, or count attempts against a throttling transport, to show what
 * separate calls share. The set-up tests at the end cover a failed and a successful load of the
 * default configuration.
 */
#include "app/application/aws_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "app/application/aws_setup.h"
#include "app/models/json.h"
#include "platform/aws/credential_sources.h"
#include "testing/capture_logger.h"
#include "testing/fake_env.h"

namespace app::application {
namespace {

namespace paws = platform::aws;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every AssumeRole and the configuration each STS client was made from.
struct STSRecorder {
  struct Client : paws::STSAPI {
    // A plain pointer, so the recorder must outlive whatever still calls this client.
    STSRecorder* rec;
    paws::Config cfg;
    base::Result<paws::sts::AssumeRoleOutput> AssumeRole(
        const base::Context&, const paws::sts::AssumeRoleInput& in) override {
      // One mutex serves all clients of a recorder, since they append to the same vectors. The
      // tests read those vectors without it, after the calls have returned.
      std::lock_guard lock(rec->mu);
      rec->assumed.push_back({cfg.Region, in});
      paws::sts::AssumeRoleOutput out;
      // The number is taken after the push, so the first assumption yields ASIA1 and the second
      // ASIA2. The expiry lies 15 minutes ahead, which leaves the first answer valid for a second
      // Retrieve in the same test.
      out.Credentials = {.AccessKeyId = "ASIA" + std::to_string(rec->assumed.size()),
                         .SecretAccessKey = "s",
                         .SessionToken = "t",
                         .Expiration = paws::WallClock::now() + std::chrono::minutes(15)};
      return out;
    }
    base::Result<paws::sts::AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentity(
        const base::Context&, const paws::sts::AssumeRoleWithWebIdentityInput&) override {
      // Roles are expected to be assumed with plain AssumeRole, so a web identity call comes back
      // as an error.
      return base::Fail(base::Error::New("unexpected"));
    }
  };
  struct Assumed {
    // Taken from the client's configuration, because an AssumeRole request carries no region of
    // its own.
    std::string sts_region;
    paws::sts::AssumeRoleInput in;
  };

  std::mutex mu;
  std::vector<paws::Config> sts_configs;
  std::vector<Assumed> assumed;

  STSClientFactory Factory() {
    // The returned factory holds a raw this and must not be called after the recorder is gone.
    return [this](const paws::Config& cfg) {
      std::lock_guard lock(mu);
      sts_configs.push_back(cfg);
      auto c = std::make_shared<Client>();
      c->rec = this;
      c->cfg = cfg;
      return c;
    };
  }
};

paws::Config Defaults() {
  paws::Config cfg;
  cfg.Region = "us-east-1";
  // Tests compare this provider by pointer to tell whether a configuration still uses the default
  // credentials.
  cfg.Credentials = paws::NewStaticCredentialsProvider("AKIDDEFAULT", "secret");
  return cfg;
}

awsConfig Settings(std::vector<std::string> units, std::string workspace, std::string role) {
  awsConfig s;
  s.OrganizationalUnits = std::move(units);
  s.WorkspaceAccountID = std::move(workspace);
  s.OrgRoleName = std::move(role);
  // Goes by the number of items, not their content: {""} holds one item, so it does not count as a
  // single account.
  s.SingleAccount = s.OrganizationalUnits.empty();
  return s;
}

TEST(RegionalConfig, AssumesTheOrganisationRoleOnlyInMemberAccounts) {
  struct Case {
    const char* name;
    std::vector<std::string> units;
    std::string workspace, role, region, account;
    std::string want_arn;  // empty: the default credentials are used
  };
  // The rows bear out one rule: the role is assumed when the unit list has at least one item and
  // the account differs, byte for byte, from the workspace account. Nothing is trimmed or
  // validated, so " 111111111111" counts as a member account and its blank goes into the ARN, and
  // an empty role name or account still produces an ARN.
  const Case cases[] = {
      {"no units", {}, "111111111111", "R", "eu-west-1", "222222222222", ""},
      {"no units, no workspace", {}, "", "R", "eu-west-1", "", ""},
      {"workspace account", {"ou-1"}, "111111111111", "R", "eu-west-1", "111111111111", ""},
      {"member account",
       {"ou-1"},
       "111111111111",
       "R",
       "eu-west-1",
       "222222222222",
       "arn:aws:iam::222222222222:role/R"},
      {"blank differs",
       {"ou-1"},
       "111111111111",
       "R",
       "eu-west-1",
       " 111111111111",
       "arn:aws:iam:: 111111111111:role/R"},
      {"GovCloud keeps the aws partition",
       {"ou-1"},
       "1",
       "R",
       "us-gov-west-1",
       "2",
       "arn:aws:iam::2:role/R"},
      {"empty role name", {"ou-1"}, "1", "", "eu-west-1", "2", "arn:aws:iam::2:role/"},
      {"empty account", {"ou-1"}, "1", "R", "eu-west-1", "", "arn:aws:iam:::role/R"},
      {"empty unit item counts", {""}, "1", "R", "eu-west-1", "2", "arn:aws:iam::2:role/R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    STSRecorder sts;
    paws::Config defaults = Defaults();
    paws::Config cfg = regionalConfig(c.region, c.account, defaults,
                                      Settings(c.units, c.workspace, c.role), sts.Factory());
    EXPECT_EQ(cfg.Region, c.region);
    // The region is set on a copy. The defaults are shared between calls, so changing them would
    // redirect later ones.
    EXPECT_EQ(defaults.Region, "us-east-1");
    if (c.want_arn.empty()) {
      // This compares provider objects, not key values. When the defaults suffice, no STS client
      // may be made either, and the role checks further down do not apply.
      EXPECT_EQ(cfg.Credentials, defaults.Credentials);
      EXPECT_THAT(sts.sts_configs, IsEmpty());
      continue;
    }
    ASSERT_NE(cfg.Credentials, defaults.Credentials);
    // STS is called in the requested region with the default credentials.
    ASSERT_EQ(sts.sts_configs.size(), 1u);
    EXPECT_EQ(sts.sts_configs[0].Region, c.region);
    EXPECT_EQ(sts.sts_configs[0].Credentials, defaults.Credentials);

    auto creds = cfg.Credentials->Retrieve(base::Context::Background());
    ASSERT_TRUE(creds.has_value()) << creds.error().Message();
    EXPECT_EQ(creds->AccessKeyID, "ASIA1");
    // Cached: a second use does not assume again.
    ASSERT_TRUE(cfg.Credentials->Retrieve(base::Context::Background()).has_value());
    ASSERT_EQ(sts.assumed.size(), 1u);
    const auto& in = sts.assumed[0].in;
    EXPECT_EQ(sts.assumed[0].sts_region, c.region);
    EXPECT_EQ(in.RoleArn, c.want_arn);
    // 900 seconds is the shortest session STS grants.
    EXPECT_EQ(in.DurationSeconds, 900);
    ASSERT_TRUE(in.RoleSessionName.starts_with(paws::kRoleSessionNamePrefix));
    std::string nanos = in.RoleSessionName.substr(paws::kRoleSessionNamePrefix.size());
    // A present-day Unix time in nanoseconds is about 1.7 times 10^18, which has 19 digits. The
    // next check rejects a sign, a dot or a hexadecimal letter.
    EXPECT_GE(nanos.size(), 19u);
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
    // The optional request fields must stay unset, which leaves the ARN, the session name and the
    // duration to describe the session.
    EXPECT_FALSE(in.ExternalId || in.Policy || in.SerialNumber || in.TokenCode ||
                 in.SourceIdentity);
  }
}

// Every builder call makes a new client with its own credentials: two calls
// for the same member account assume the role twice.
template <class API>
void CheckBuilder() {
  STSRecorder sts;
  std::vector<paws::Config> made;
  auto defaults = std::make_shared<const paws::Config>(Defaults());
  auto builder = newAPIBuilder<API>(
      defaults, Settings({"ou-1"}, "111111111111", "OrgRole"),
      [&](const paws::Config& cfg) -> std::shared_ptr<API> {
        // Only the configuration matters here, so no client is built. A null client still counts
        // as success for the builder, as the has_value checks below show.
        made.push_back(cfg);
        return nullptr;
      },
      BuilderOptions{.new_sts = sts.Factory()});
  // The two calls for the member account fill made[0] and made[1]; the call for the workspace
  // account after them fills made[2].
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(builder("ap-south-1", "222222222222").has_value());
  ASSERT_TRUE(builder("ap-south-1", "111111111111").has_value());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].Region, "ap-south-1");
  EXPECT_NE(made[0].Credentials, made[1].Credentials);
  EXPECT_EQ(made[2].Credentials, defaults->Credentials);
  // Each provider caches its own answer, so one Retrieve on each gives two assumptions. A provider
  // shared by both clients would answer the second from its cache and leave one entry in assumed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(made[i].Credentials->Retrieve(base::Context::Background()).has_value());
  }
  ASSERT_EQ(sts.assumed.size(), 2u);
  for (const auto& a : sts.assumed) {
    EXPECT_EQ(a.in.RoleArn, "arn:aws:iam::222222222222:role/OrgRole");
    EXPECT_EQ(a.sts_region, "ap-south-1");
  }
}

TEST(Builders, NewClientAndRoleAssumptionPerCall) {
  CheckBuilder<paws::PrometheusAPI>();
  CheckBuilder<paws::ElasticsearchAPI>();
  CheckBuilder<paws::AthenaAPI>();
  CheckBuilder<paws::RedshiftAPI>();
  CheckBuilder<paws::RedshiftServerlessAPI>();
  CheckBuilder<paws::TwinMakerAPI>();
  CheckBuilder<paws::OpenSearchServerlessAPI>();
  CheckBuilder<paws::OAMAPI>();
}

using testing_support::EnvOf;

// Every AWS answer refuses the call for throttling; counts the attempts.
struct ThrottlingAWS : paws::HttpClient {
  // The test sets this back to 0 before a call, so the next reading is the number of attempts that
  // call made.
  std::atomic<int> attempts{0};
  base::Result<paws::HttpResponse> Do(const base::Context&, const paws::HttpRequest&) override {
    ++attempts;
    // A plain 400 is a client error and not worth repeating; the __type in the body is what marks
    // this answer as throttling and makes the client retry.
    return paws::HttpResponse{
        .status = 400,
        .headers = {},
        .body = R"({"__type":"ThrottlingException","message":"Rate exceeded"})"};
  }
};

// AWS throttles per account: the retries one member account's throttling
// spends are its fetcher call's own, and the next account's calls (and the
// same account's next request) retry as usual.
TEST(Builders, OneAccountsThrottlingLeavesAnotherAccountsRetriesWhole) {
  auto aws = std::make_shared<ThrottlingAWS>();
  // The environment is complete in itself. Both file paths lead nowhere, so the AWS profile of the
  // machine running the test cannot take part, and requests go to the throttling transport instead
  // of the network.
  auto loaded =
      paws::LoadDefaultConfig({.Env = EnvOf({{"HOME", "/nonexistent"},
                                             {"AWS_REGION", "eu-west-1"},
                                             {"AWS_ENDPOINT_URL", "https://aws.test"},
                                             {"AWS_ACCESS_KEY_ID", "AKIDDEFAULT"},
                                             {"AWS_SECRET_ACCESS_KEY", "secret"},
                                             {"AWS_CONFIG_FILE", "/nonexistent/config"},
                                             {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}}),
                               .HTTPClient = aws});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Without this the many throttled calls below would spend their time waiting between retries. It
  // has to be set before the configuration is copied into the const object.
  loaded->Retry.BaseDelay = std::chrono::milliseconds(0);
  auto defaults = std::make_shared<const paws::Config>(*loaded);
  // Role assumption goes to the recorder, so the transport counts Athena attempts alone.
  STSRecorder sts;
  auto builder = newAPIBuilder<paws::AthenaAPI>(
      defaults, Settings({"ou-1"}, "111111111111", "OrgRole"), paws::NewAthenaClient,
      BuilderOptions{.new_sts = sts.Factory()});
  const auto ctx = base::Context::Background();

  // A long fetcher call in a throttled account uses up its quota.
  auto throttled = builder("eu-west-1", "222222222222");
  ASSERT_TRUE(throttled.has_value());
  // A call makes up to three attempts, so it spends at most two retries, and 60 calls spend at
  // most 120. The attempt count checked afterwards confirms that this drains the quota.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE((*throttled)->ListWorkGroups(ctx, {}));
  aws->attempts = 0;
  ASSERT_FALSE((*throttled)->ListWorkGroups(ctx, {}));
  // A single attempt means no retry was left. Without this precondition the loop below would prove
  // nothing.
  ASSERT_EQ(aws->attempts, 1) << "the quota was not used up";

  // A new client is built for another member account, for the workspace account with its default
  // credentials, and for the throttled account itself. Each gets its full three attempts although
  // all of them share the defaults and the transport, so the quota must belong to the built
  // client.
  for (const char* account : {"333333333333", "111111111111", "222222222222"}) {
    SCOPED_TRACE(account);
    auto client = builder("eu-west-1", account);
    ASSERT_TRUE(client.has_value());
    aws->attempts = 0;
    ASSERT_FALSE((*client)->ListWorkGroups(ctx, {}));
    EXPECT_EQ(aws->attempts, 3);
  }
}

TEST(AWSSetup, FailedLoadLogsOnceAndBuildsNoClient) {
  testing_support::CaptureLogger logger;
  // The profile is named but neither file exists to define it, which makes the load fail.
  auto clients = newAWSClients(logger, Settings({"ou-1"}, "1", "R"),
                               {.Env = EnvOf({{"AWS_PROFILE", "no-such-profile"},
                                              {"AWS_CONFIG_FILE", "/nonexistent/config"},
                                              {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}})});
  EXPECT_FALSE(clients.regions || clients.accounts || clients.resources);
  // The load error stays with the empty set of clients, so that the facade can later give it as
  // the reason for each refused call.
  ASSERT_TRUE(clients.unavailable);
  auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, runtime::log::Level::kError);
  EXPECT_EQ(lines[0].message, "cannot initialize AWS SDK");
  ASSERT_EQ(lines[0].args.size(), 2u);
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[0]), "error");
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[1]), clients.unavailable.Message());
}

TEST(AWSSetup, LoadedConfigurationGivesAllThreeClients) {
  testing_support::CaptureLogger logger;
  auto clients = newAWSClients(logger, Settings({}, "", ""),
                               {.Env = EnvOf({{"AWS_REGION", "eu-west-1"},
                                              {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                              {"AWS_SECRET_ACCESS_KEY", "secret"},
                                              {"AWS_CONFIG_FILE", "/nonexistent/config"},
                                              {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}})});
  ASSERT_TRUE(clients.regions && clients.accounts && clients.resources);
  EXPECT_FALSE(clients.unavailable);
  EXPECT_THAT(logger.lines(), IsEmpty());
  // No units: no AWS call and empty lists; no fetcher: absent lists.
  auto accounts = clients.accounts->FetchAccounts(base::Context::Background(), true);
  ASSERT_TRUE(accounts.has_value());
  // An empty list is written as [] and an absent one as null, so the JSON keeps "nothing found"
  // apart from "nothing to look up".
  EXPECT_EQ(models::ToJson(*accounts), R"({"accounts":[],"warnings":[]})");
  auto resources =
      clients.resources->FetchResources(base::Context::Background(), "xray", {"eu-west-1"}, {});
  ASSERT_TRUE(resources.has_value());
  EXPECT_EQ(models::ToJson(*resources), R"({"resources":null,"warnings":null})");
  auto regions = clients.regions->FetchRegions(base::Context::Background(), "prometheus");
  ASSERT_TRUE(regions.has_value());
  EXPECT_FALSE(regions->Regions->empty());
}

}  // namespace
}  // namespace app::application
