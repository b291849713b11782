// Account and resource discovery end to end through the AWS API client,
// against the fake AWS server: signing, wire protocols, paging, role
// assumption in member accounts and the warning texts of real error answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/application/aws_setup.h"
#include "app/models/json.h"
#include "testing/capture_logger.h"
#include "testing/fakeaws_server.h"

namespace app::application {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Each Resources call covers these two regions in three accounts, which makes six pairs. Four of
// them lie in member accounts, so a service that needs two clients per pair assumes the role eight
// times. The counts in the tests below rest on these numbers.
const std::vector<std::string> kRegions = {"eu-west-1", "us-east-2"};
const std::vector<std::string> kAccounts = {"111111111111", "222222222222", "333333333333"};

// One fake server runs for the whole suite, while the logger and the clients are new for each
// test. SetUp empties the server's request log last, so Requests and AssumedRoles see the calls of
// the current test alone. AssumedRoles also checks each request it reads, which makes it an
// assertion as well as a query.
class FakeAwsDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ =
        new testing_support::FakeAwsServer(NIMBREL_SOURCE_DIR, NIMBREL_SOURCE_DIR
                                           "/tests/app/application/aws_discovery_scenario.json");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // a server.
    ASSERT_FALSE(server_->url().empty()) << "the fake AWS server did not start";
    // Everything the load needs is given here. The missing files and the disabled EC2 metadata
    // lookup keep the host's own credentials and region out of the test.
    std::map<std::string, std::string> env = {
        {"AWS_ENDPOINT_URL", server_->url()},
        {"AWS_ACCESS_KEY_ID", "AKIAFAKEDISCOVERY001"},
        {"AWS_SECRET_ACCESS_KEY", "fake/discovery/secret/000000000000000000"},
        {"AWS_REGION", "us-east-1"},
        {"AWS_CONFIG_FILE", "/nonexistent/config"},
        {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    awsConfig settings;
    settings.OrganizationalUnits = {"ou-a1b2-11111111", "ou-a1b2-33333333"};
    settings.OrgRoleName = "NimbrelDiscovery";
    // The default keys belong to this account, so calls in it use them directly, while the other
    // two accounts are reached through the role named above.
    settings.WorkspaceAccountID = "111111111111";
    // Set by hand to agree with the unit list, as these settings do not come from getConfig.
    settings.SingleAccount = false;
    // The lookup captures env by value, so it stays usable after SetUp has returned.
    clients_ = newAWSClients(logger_, settings,
                             {.Env = [env](std::string_view name) -> std::optional<std::string> {
                               auto it = env.find(std::string(name));
                               if (it == env.end()) return std::nullopt;
                               return it->second;
                             }});
    ASSERT_TRUE(clients_.accounts && clients_.resources) << clients_.unavailable.Message();
    // Only the server's log is emptied. Lines the logger took while the clients were being built
    // are kept.
    server_->ClearLog();
  }

  models::ResourcesResponse Resources(const std::string& service) {
    auto r = clients_.resources->FetchResources(base::Context::Background(), service, kRegions,
                                                kAccounts);
    // The streamed message is evaluated only when the check fails, so error() is not read on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(models::ResourcesResponse{});
  }

  std::vector<nlohmann::json> Requests(const std::string& operation) {
    std::vector<nlohmann::json> out;
    // The log is read afresh on each call and grows until it is cleared, so the result covers all
    // requests since SetUp.
    for (const auto& line : server_->RequestLines()) {
      auto j = nlohmann::json::parse(line);
      // A line without an operation reads as an empty string and matches none of the names asked
      // for.
      if (j.value("operation", "") == operation) out.push_back(j);
    }
    return out;
  }

  // "<account> <region>" of every AssumeRole so far, checking each request.
  std::vector<std::string> AssumedRoles() {
    std::vector<std::string> out;
    for (const auto& j : Requests("AssumeRole")) {
      std::string arn = j["roleArn"];
      EXPECT_THAT(arn, StartsWith("arn:aws:iam::"));
      EXPECT_THAT(arn, ::testing::EndsWith(":role/NimbrelDiscovery"));
      EXPECT_EQ(j["durationSeconds"], 900);
      EXPECT_THAT(j["roleSessionName"].get<std::string>(), StartsWith("nimbrel-aws-sdk-"));
      EXPECT_EQ(j["account"], "111111111111");  // assumed with the default credentials
      // The prefix "arn:aws:iam::" is 13 characters long, so the 12 characters from offset 13 are
      // the account. An ARN for 222222222222 requested in eu-west-1 gives "222222222222
      // eu-west-1".
      out.push_back(arn.substr(13, 12) + " " + j["region"].get<std::string>());
    }
    return out;
  }

  // Writes each resource as id@account/region, so one comparison checks both the resource and the
  // pair it was credited to. The list must be present in the answer passed in.
  static std::vector<std::string> Where(const models::ResourcesResponse& r) {
    std::vector<std::string> out;
    for (const auto& res : *r.Resources)
      out.push_back(res.ID + "@" + res.AccountID + "/" + res.RegionID);
    return out;
  }

  static testing_support::FakeAwsServer* server_;
  testing_support::CaptureLogger logger_;
  ResourceClients clients_;
};

testing_support::FakeAwsServer* FakeAwsDiscovery::server_ = nullptr;

// Stops where the request ID begins, so the tests need not know its value.
constexpr char kDeniedPrefix[] = "https response error StatusCode: 403, RequestID: ";

TEST_F(FakeAwsDiscovery, AccountsOfUnitsWithAndWithoutTraversal) {
  auto flat = clients_.accounts->FetchAccounts(base::Context::Background(), false);
  ASSERT_TRUE(flat.has_value()) << flat.error().Message();
  std::vector<std::string> ids;
  for (const auto& a : *flat->Accounts) ids.push_back(a.ID + ":" + a.Status);
  // One unit's accounts keep their AWS order across pages of one account.
  EXPECT_THAT(ids, ElementsAre("222222222222:ACTIVE", "333333333333:SUSPENDED"));
  // A refused listing turns into a warning and does not fail the fetch: the accounts that could be
  // read are returned beside it.
  ASSERT_EQ(flat->Warnings->size(), 1u);
  EXPECT_THAT(flat->Warnings->front(),
              StartsWith(std::string("operation error Organizations: ListAccountsForParent, ") +
                         kDeniedPrefix));
  EXPECT_THAT(flat->Warnings->front(), HasSubstr("api error AccessDeniedException: "));
  // The JSON is checked from both ends, which leaves out the rest of the organization's identifier
  // in between.
  std::string json = models::ToJson(flat->Accounts->front());
  EXPECT_THAT(json, StartsWith(R"({"arn":"arn:aws:organizations::111111111111:account/o-)"));
  EXPECT_THAT(json, ::testing::EndsWith(
                        R"(/222222222222","email":"prod-a@example.com","id":"222222222222",)"
                        R"("name":"prod-a","status":"ACTIVE","isMonitoring":false})"));

  auto deep = clients_.accounts->FetchAccounts(base::Context::Background(), true);
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  ids.clear();
  for (const auto& a : *deep->Accounts) ids.push_back(a.ID);
  // Traversal turns up one more account, 444444444444. The order is left open here, unlike in the
  // flat listing.
  EXPECT_THAT(ids, UnorderedElementsAre("222222222222", "333333333333", "444444444444"));
  EXPECT_EQ(deep->Warnings->size(), 1u);
  // Reading the organization needs no role in a member account, even with traversal.
  EXPECT_THAT(AssumedRoles(), ::testing::IsEmpty());
}

TEST_F(FakeAwsDiscovery, PrometheusInMemberAccountsThroughTheRole) {
  auto r = Resources("prometheus");
  std::vector<std::string> want;
  // Builds the expected list from all six pairs less the denied one, which leaves five workspaces.
  // For 222222222222 in eu-west-1 the entry is "ws-222-eu-west-1@222222222222/eu-west-1".
  for (const auto& a : kAccounts) {
    for (const auto& region : kRegions) {
      if (a == "333333333333" && region == "us-east-2") continue;  // denied
      want.push_back("ws-" + a.substr(0, 3) + "-" + region + "@" + a + "/" + region);
    }
  }
  EXPECT_THAT(Where(r), UnorderedElementsAreArray(want));
  // The refusal costs only its own pair. The role is still assumed for 333333333333 in us-east-2,
  // then ListWorkspaces answers 403 and becomes the single warning.
  ASSERT_EQ(r.Warnings->size(), 1u);
  EXPECT_THAT(r.Warnings->front(),
              StartsWith(std::string("operation error amp: ListWorkspaces, ") + kDeniedPrefix));
  // One assumption per fetcher call in a member account, in its region.
  EXPECT_THAT(AssumedRoles(),
              UnorderedElementsAre("222222222222 eu-west-1", "222222222222 us-east-2",
                                   "333333333333 eu-west-1", "333333333333 us-east-2"));
  for (const auto& res : *r.Resources) {
    EXPECT_EQ(res.Name, "main-" + res.AccountID.substr(0, 3));
    EXPECT_EQ(res.Endpoint, "https://aps-workspaces." + res.RegionID +
                                ".amazonaws.com/workspaces/" + res.ID + "/");
  }
}

TEST_F(FakeAwsDiscovery, OpenSearchDomainsAndCollections) {
  auto r = Resources("opensearch");
  EXPECT_THAT(*r.Warnings, ::testing::IsEmpty());
  std::map<std::string, std::string> endpoint_of;
  std::set<std::string> names;
  for (const auto& res : *r.Resources) {
    // Cuts the name at its first dash, so "logs-222" becomes "logs@222222222222/eu-west-1". When
    // the set is as large as the list, no kind of resource was reported twice for one pair.
    names.insert(res.Name.substr(0, res.Name.find('-')) + "@" + res.AccountID + "/" + res.RegionID);
    if (res.AccountID == "222222222222" && res.RegionID == "eu-west-1") {
      endpoint_of[res.Name] = res.Endpoint;
      if (res.Name == "legacy-222") {
        EXPECT_EQ(res.OpenSearchInfo.ElasticsearchVersion, "7.10");
      }
      // Holds in both directions: the collection must be marked serverless and the domains must
      // not.
      EXPECT_EQ(res.OpenSearchInfo.Serverless, res.Name == "vectors-222");
    }
  }
  // Eighteen over six pairs averages three for each pair.
  EXPECT_EQ(r.Resources->size(), 18u);
  EXPECT_EQ(names.size(), 18u);
  // operator[] yields an empty endpoint for a name that was not found, so a lost resource fails
  // these comparisons. The check for newer-222 uses contains instead, which adds no entry.
  EXPECT_EQ(endpoint_of["logs-222"], "search-logs-222.eu-west-1.es.amazonaws.com");
  EXPECT_EQ(endpoint_of["legacy-222"], "vpc-legacy-222.eu-west-1.es.amazonaws.com");
  EXPECT_FALSE(endpoint_of["vectors-222"].empty());
  EXPECT_FALSE(endpoint_of.contains("newer-222"));
  // Two clients per member pair, each assuming the role.
  EXPECT_EQ(AssumedRoles().size(), 8u);
}

TEST_F(FakeAwsDiscovery, AthenaRedshiftTwinMakerCloudwatch) {
  auto athena = Resources("athena");
  // The pair 222222222222 in us-east-2 is throttled and contributes nothing, so these ten come
  // from the other five pairs.
  EXPECT_EQ(athena.Resources->size(), 10u);
  ASSERT_EQ(athena.Warnings->size(), 1u);
  EXPECT_THAT(
      athena.Warnings->front(),
      StartsWith("operation error Athena: ListWorkGroups, https response error StatusCode: "));
  // Athena's throttling error, after the client's retries ran out.
  EXPECT_THAT(athena.Warnings->front(),
              ::testing::EndsWith("api error TooManyRequestsException: Rate exceeded"));
  for (const auto& res : *athena.Resources) {
    EXPECT_FALSE(res.AccountID == "222222222222" && res.RegionID == "us-east-2");
    EXPECT_EQ(res.AthenaInfo.Catalog, "AwsDataCatalog");
    EXPECT_EQ(res.AthenaInfo.Workgroup, "primary");
  }

  auto redshift = Resources("redshift");
  EXPECT_THAT(*redshift.Warnings, ::testing::IsEmpty());
  ASSERT_EQ(redshift.Resources->size(), 12u);
  for (const auto& res : *redshift.Resources) {
    std::string a = res.AccountID.substr(0, 3);
    // The two kinds of Redshift resource share one list and are told apart by this flag. A
    // serverless one has no configured user name to report and shows a fixed text instead.
    if (res.RedshiftInfo.UseServerless) {
      EXPECT_EQ(res.ID, "adhoc-" + a);
      EXPECT_EQ(res.RedshiftInfo.DBUser, "[IAM-based database user]");
    } else {
      EXPECT_EQ(res.ID, "warehouse-" + a);
      EXPECT_EQ(res.RedshiftInfo.DBUser, "awsuser");
    }
  }

  auto twinmaker = Resources("twinmaker");
  ASSERT_EQ(twinmaker.Resources->size(), 6u);
  // An incomplete workspace is left out with a warning and does not take the complete ones with
  // it: the six pairs give six of each.
  EXPECT_EQ(twinmaker.Warnings->size(), 6u);
  for (const auto& w : *twinmaker.Warnings) {
    EXPECT_EQ(w, "ListWorkspace warning: workspace id, description, or ARN missing");
  }
  for (const auto& res : *twinmaker.Resources) {
    // TwinMakerInfo is optional, so it must be known to hold a value before the next check reads
    // through it.
    ASSERT_TRUE(res.TwinMakerInfo.has_value());
    EXPECT_EQ(res.TwinMakerInfo->DashboardRole,
              "arn:aws:iam::" + res.AccountID + ":role/Dashboard");
  }

  auto cloudwatch = Resources("cloudwatch");
  EXPECT_THAT(*cloudwatch.Warnings, ::testing::IsEmpty());
  std::vector<std::string> monitoring;
  for (const auto& res : *cloudwatch.Resources) {
    if (res.CloudwatchInfo.IsMonitoring) monitoring.push_back(res.AccountID + "/" + res.RegionID);
  }
  EXPECT_EQ(cloudwatch.Resources->size(), 6u);
  // The flag is set on one entry alone, although all six are listed.
  EXPECT_THAT(monitoring, ElementsAre("111111111111/eu-west-1"));
}

// Every AWS exchange of a discovery is one debug line naming the service,
// operation, region, status, outcome, attempt, duration and request ID; the
// default credentials are named once; no line carries a key or a secret.
TEST_F(FakeAwsDiscovery, DebugLinePerAwsCallWithoutSecrets) {
  // Running the discovery twice separates what is logged once per set of clients, the resolved
  // credentials, from what is logged again for each request.
  Resources("prometheus");
  Resources("prometheus");
  // Starts with the configured key and secret. The loop below adds each access key ID the server
  // saw, which brings in the temporary keys of the assumed roles.
  std::set<std::string> keys_in_use = {"AKIAFAKEDISCOVERY001",
                                       "fake/discovery/secret/000000000000000000"};
  size_t requests = 0;
  for (const auto& line : server_->RequestLines()) {
    ++requests;
    keys_in_use.insert(nlohmann::json::parse(line).value("accessKeyId", ""));
  }
  // Requests without a key add an empty string. It is found in every text, so leaving it in would
  // fail every argument checked.
  keys_in_use.erase("");

  int resolved = 0;
  size_t calls = 0;
  std::multiset<std::string> denied;
  for (const auto& line : logger_.lines()) {
    std::map<std::string, runtime::log::Value> args;
    // Keys and values alternate in the argument list. The bound i + 1 keeps an unpaired last key
    // from being read past the end.
    for (size_t i = 0; i + 1 < line.args.size(); i += 2) {
      args[testing_support::CaptureLogger::Text(line.args[i])] = line.args[i + 1];
    }
    // Searches the arguments of each captured line, whatever its message, before the two kinds of
    // line below are looked at.
    for (const auto& [k, v] : args) {
      for (const auto& secret : keys_in_use) {
        EXPECT_EQ(testing_support::CaptureLogger::Text(v).find(secret), std::string::npos)
            << line.message << " " << k;
      }
    }
    // args[key] inserts a default value for a missing key. For "AWS call" lines the key names are
    // therefore collected before text is used.
    auto text = [&](const char* key) { return testing_support::CaptureLogger::Text(args[key]); };
    if (line.message == "AWS credentials resolved") {
      ++resolved;
      EXPECT_EQ(line.level, runtime::log::Level::kDebug);
      EXPECT_EQ(text("source"), "EnvConfigCredentials");
      EXPECT_EQ(text("region"), "us-east-1");
      EXPECT_EQ(text("profile"), "default");
    }
    if (line.message != "AWS call") continue;
    ++calls;
    EXPECT_EQ(line.level, runtime::log::Level::kDebug);
    std::vector<std::string> names;
    for (const auto& [k, v] : args) names.push_back(k);
    // A std::map is walked in key order, so the names are alphabetical however they were logged.
    // An extra or a missing key fails the check.
    EXPECT_THAT(names, ElementsAre("attempt", "duration", "operation", "outcome", "region",
                                   "requestId", "service", "status"));
    EXPECT_FALSE(text("requestId").empty());
    // get_if also pins the type: the status must be logged as an integer, not as text.
    const auto* status = std::get_if<int64_t>(&args["status"].get());
    ASSERT_NE(status, nullptr);
    if (*status == 403) denied.insert(text("operation") + " " + text("region"));
  }
  EXPECT_EQ(resolved, 1);
  // The expected number is the server's own count of requests, so role assumptions, further pages
  // and repeated attempts need no figure of their own here.
  EXPECT_EQ(calls, requests);
  // The member account's denied region, once per request.
  EXPECT_THAT(denied, ElementsAre("ListWorkspaces us-east-2", "ListWorkspaces us-east-2"));
}

}  // namespace
}  // namespace app::application
