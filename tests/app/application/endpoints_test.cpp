// The resource API driven through the router with in-process requests.
#include <gtest/gtest.h>

#include <map>

#include "app/application/app.h"
#include "app/application/resource_clients.h"
#include "app/client/aws/regions_client.h"
#include "platform/http/response_recorder.h"
#include "platform/http/router.h"
#include "testing/capture_logger.h"

namespace app::application {
namespace {

namespace http = platform::http;
using testing_support::CaptureLogger;

constexpr char kFakeResources[] =
    R"({"resources":[],"warnings":["Returned resources are fake results for development purposes"]})";

struct FailingAccounts : api::AccountsClient {
  base::Result<models::AccountsResponse> FetchAccounts(const base::Context&, bool) override {
    // The angle brackets let a test see whether the error text is escaped on its way into the
    // answer.
    return base::Fail(base::Error::New("AccessDeniedException: not allowed <here>"));
  }
};

struct NullResources : api::ResourcesClient {
  base::Result<models::ResourcesResponse> FetchResources(
      const base::Context&, const models::ServiceID&, const std::vector<models::RegionID>&,
      const std::vector<models::AccountID>&) override {
    // Both lists are absent, which is a successful answer and not an error.
    return models::ResourcesResponse{};
  }
};

// Wires up the application from an environment and sends it requests without a socket. A test
// calls Build once, before its first Do, because the routes are registered there. The facade and
// the handlers get separate loggers, so that a test can tell which of the two reported an error.
class EndpointsTest : public ::testing::Test {
 protected:
  void Build(const std::map<std::string, std::string>& env,
             std::optional<ResourceClients> override_clients = std::nullopt) {
    // Owns a copy of the map, so the lookup does not depend on the caller's argument staying
    // alive.
    auto lookup = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    cfg_ = getConfig(lookup);
    // Clients passed in replace only the client set; the configuration still comes from env.
    ResourceClients clients =
        override_clients ? std::move(*override_clients) : buildResourceClients(*logger_, cfg_);
    // The moves take the three client pointers and nothing else, so the unavailable error is
    // intact whatever order the arguments are evaluated in.
    auto facade = std::make_unique<api::AwsAPIInstance>(
        facade_logger_, std::move(clients.regions), std::move(clients.accounts),
        std::move(clients.resources), clients.unavailable);
    app_ = std::make_shared<AWSProvisioningApp>(logger_, std::move(facade), cfg_);
    // RegisterRoutes returns an error value that tests false on success.
    ASSERT_FALSE(app_->RegisterRoutes(router_));
  }

  http::ResponseRecorder Do(const std::string& method, const std::string& target) {
    http::Request req;
    req.method = method;
    auto url = http::Url::Parse(target);
    EXPECT_TRUE(url) << target;
    // A target that fails to parse is reported above and then sent with an empty URL, as reading
    // the failed result is not allowed.
    if (url) req.url = *url;
    req.request_uri = target;
    http::ResponseRecorder rec;
    router_.ServeHTTP(rec, req);
    return rec;
  }

  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureLogger> facade_logger_ = std::make_shared<CaptureLogger>();
  awsConfig cfg_;
  http::Router router_;
  std::shared_ptr<AWSProvisioningApp> app_;
};

void ExpectJsonAnswer(const http::ResponseRecorder& rec, const std::string& body) {
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, body);
  const auto& h = rec.result_header();
  // Counting the headers makes an unexpected extra one fail the test.
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
}

void ExpectTextError(const http::ResponseRecorder& rec, int status, const std::string& body) {
  EXPECT_EQ(rec.status, status);
  EXPECT_EQ(rec.body, body);
  const auto& h = rec.result_header();
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  // Keeps a browser from treating the body as HTML, which matters because error texts are sent as
  // they are.
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(EndpointsTest, ConfigAndServices) {
  Build({});
  ExpectJsonAnswer(
      Do("GET", "/config"),
      R"({"orgRoleName":"","organizationalUnits":[],"workspaceAccountId":"","singleAccount":true,"traversalFetch":false,"devMode":false})");
  // The whole catalogue, in answer order: a flat service is one without a fetcher.
  ExpectJsonAnswer(
      Do("GET", "/services"),
      R"([{"id":"sitewise","name":"IoT SiteWise","plugin":"halvern-iot-sitewise-datasource","isFlat":true},)"
      R"({"id":"timestream","name":"Timestream","plugin":"halvern-timestream-datasource","isFlat":true},)"
      R"({"id":"xray","name":"X-Ray","plugin":"halvern-x-ray-datasource","isFlat":true},)"
      R"({"id":"cloudwatch","name":"CloudWatch","plugin":"cloudwatch","isFlat":false},)"
      R"({"id":"opensearch","name":"Amazon OpenSearch","plugin":"halvern-opensearch-datasource","isFlat":false},)"
      R"({"id":"prometheus","name":"Amazon Managed Service for Prometheus","plugin":"halvern-amazonprometheus-datasource","isFlat":false},)"
      R"({"id":"athena","name":"Athena","plugin":"halvern-athena-datasource","isFlat":false},)"
      R"({"id":"redshift","name":"Redshift","plugin":"halvern-redshift-datasource","isFlat":false},)"
      R"({"id":"twinmaker","name":"TwinMaker","plugin":"halvern-iot-twinmaker-datasource","isFlat":false}])");
}

TEST_F(EndpointsTest, ConfigWithTwoUnits) {
  Build({{"AWS_ORGANIZATIONAL_UNITS", "ou-abc,ou-def"}, {"DEV_MODE", "1"}});
  ExpectJsonAnswer(
      Do("GET", "/config"),
      R"({"orgRoleName":"","organizationalUnits":["ou-abc","ou-def"],"workspaceAccountId":"","singleAccount":false,"traversalFetch":false,"devMode":true})");
}

TEST_F(EndpointsTest, DevModeAnswers) {
  Build({{"DEV_MODE", ""}});
  // In the second target "%65" is an escaped "e", so the route has to match an encoded path. An
  // empty accounts value and the value "1" both give an empty list with a warning, not an error.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/services/prometheus/resources?regions=eu-west-1&accounts=", kFakeResources},
      {"/services/prom%65theus/resources?regions=us-west-2&accounts=1", kFakeResources},
      {"/regions?service=anything",
       R"j({"regions":[{"id":"eu-west-1","name":"Europe (Ireland)","endpoint":"ec2.eu-west-1.amazonaws.com"},)j"
       R"j({"id":"us-east-2","name":"US East (Ohio)","endpoint":"ec2.us-east-2.amazonaws.com"}],)j"
       R"("warnings":["Returned accounts are fake results for development purposes"]})"},
  };
  for (const auto& c : cases) ExpectJsonAnswer(Do("GET", c.target), c.body);

  auto accounts = Do("GET", "/accounts");
  EXPECT_EQ(accounts.status, 200);
  EXPECT_NE(accounts.body.find(R"("name":"Halvern Admin")"), std::string::npos);
  EXPECT_TRUE(accounts.body.ends_with(
      R"("warnings":["Returned accounts are fake results for development purposes"]})"));

  // Names the same region twice, to pin how many entries a repeated region yields.
  auto twice = Do("GET", "/services/x/resources?regions=eu-west-1,eu-west-1&accounts=418723625500");
  EXPECT_EQ(twice.status, 200);
  size_t count = 0;
  // The ++pos steps past the match just found; without it find would return the same position for
  // ever.
  for (size_t pos = 0; (pos = twice.body.find("\"id\":\"resource-", pos)) != std::string::npos;
       ++pos) {
    count++;
  }
  EXPECT_EQ(count, 6u);
}

TEST_F(EndpointsTest, RealClientsForFlatServiceGiveAbsentLists) {
  // The resource stub gives the same answer as the real client does for xray, which has no
  // fetcher. The accounts client stays null because this test does not ask for accounts.
  ResourceClients clients{.regions = std::make_unique<client::aws::RegionsClient>(),
                          .accounts = nullptr,
                          .resources = std::make_unique<NullResources>()};
  Build({}, std::move(clients));
  ExpectJsonAnswer(Do("GET", "/services/xray/resources?regions=eu-west-1&accounts="),
                   R"({"resources":null,"warnings":null})");
  auto regions = Do("GET", "/regions?service=twinmaker");
  EXPECT_EQ(regions.status, 200);
  // The facade sorts by name in byte order, so "AWS GovCloud (US-West)" comes first although its
  // ID, us-gov-west-1, would sort late.
  EXPECT_TRUE(regions.body.starts_with(
      R"j({"regions":[{"id":"us-gov-west-1","name":"AWS GovCloud (US-West)")j"))
      << regions.body;
}

TEST_F(EndpointsTest, FacadeErrorsBecomePlainText500) {
  ResourceClients clients{.regions = std::make_unique<client::aws::RegionsClient>(),
                          .accounts = std::make_unique<FailingAccounts>()};
  Build({}, std::move(clients));
  // The message reaches the body unescaped, "<here>" included, with a newline added at its end.
  ExpectTextError(Do("GET", "/accounts"), 500, "AccessDeniedException: not allowed <here>\n");
  // A service the region client does not know is an error and not an empty list, and the full text
  // of that error is passed on.
  ExpectTextError(Do("GET", "/regions?service=nosuch"), 500,
                  "no regions known for service \"nosuch\": add it to endpointIDs in "
                  "pkg/client/aws/internal/regionsgen and run `make gen-regions`\n");
  EXPECT_TRUE(logger_->lines().empty());  // the facade logs, not the handler
  EXPECT_EQ(facade_logger_->lines().size(), 2u);
}

TEST_F(EndpointsTest, NoAwsClientsMeans500ButServicesAndConfigWork) {
  // What the AWS set-up hands over when the default configuration fails to load.
  ResourceClients clients{.unavailable = base::Error::New("failed to load shared config")};
  Build({}, std::move(clients));
  auto accounts = Do("GET", "/accounts");
  EXPECT_EQ(accounts.status, 500);
  // The facade puts "AWS clients are not available: " in front of the stored reason, and the error
  // answer adds the newline.
  EXPECT_EQ(accounts.body, "AWS clients are not available: failed to load shared config\n");
  // These two routes need no AWS client, so they must go on working when the set-up failed.
  EXPECT_EQ(Do("GET", "/services").status, 200);
  EXPECT_EQ(Do("GET", "/config").status, 200);
}

// The calls that run on the thread that received them: in development mode
// every call, else those of the routes that only read what the process
// holds. The path comes as the host sends it, with or without its slash.
TEST_F(EndpointsTest, WhichCallsAnswerWithoutWaiting) {
  // Outside dev mode the path has to match exactly, apart from one optional leading slash:
  // "services" and "/services" qualify, while "//services", "services/" and "Services" do not. An
  // unknown path gives false, so it is treated as a call that may wait. In dev mode even an
  // unknown path gives true.
  struct Case {
    std::string path;
    bool dev_mode, want;
  } cases[] = {
      {"services", false, true},    {"/services", false, true},
      {"regions", false, true},     {"config", false, true},
      {"/config", false, true},     {"accounts", false, false},
      {"/accounts", false, false},  {"services/prometheus/resources", false, false},
      {"", false, false},           {"/", false, false},
      {"//services", false, false}, {"services/", false, false},
      {"Services", false, false},   {"nosuch", false, false},
      {"accounts", true, true},     {"services/prometheus/resources", true, true},
      {"nosuch", true, true},
  };
  for (const auto& c : cases) {
    // The facade is null, so the decision must rest on the path and the configuration alone.
    AWSProvisioningApp app(logger_, nullptr, awsConfig{.DevMode = c.dev_mode});
    EXPECT_EQ(app.AnswersWithoutWaiting("GET", c.path), c.want)
        << "path \"" << c.path << "\" dev mode " << c.dev_mode;
  }
}

TEST_F(EndpointsTest, RouterAnswers) {
  Build({{"DEV_MODE", ""}});
  // The query is part of the match for /regions, so a missing, empty or capitalised service gives
  // 404. POST /regions lacks it too and gets 404, while POST /accounts matches in all but the
  // method and gets 405. Methods are compared with case, so "get" is refused, and a GET route does
  // not answer HEAD. A path with dots or doubled slashes is redirected to its cleaned form with
  // the query kept.
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/regions", 404, ""},
      {"GET", "/regions?service=Prometheus", 404, ""},
      {"GET", "/regions?service=", 404, ""},
      {"GET", "/services/prometheus/resources?regions=eu-west-1", 404, ""},
      {"GET", "/accounts/", 404, ""},
      {"POST", "/regions", 404, ""},
      {"POST", "/accounts", 405, ""},
      {"get", "/accounts", 405, ""},
      {"HEAD", "/services", 405, ""},
      {"GET", "/x/../accounts", 301, "/accounts"},
      {"GET", "/accounts/.", 301, "/accounts"},
      {"GET", "/services//prometheus/resources?regions=eu-west-1&accounts=", 301,
       "/services/prometheus/resources?regions=eu-west-1&accounts="},
  };
  for (const auto& c : cases) {
    auto rec = Do(c.method, c.target);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) ExpectTextError(rec, 404, "404 page not found\n");
    if (c.status == 405) {
      EXPECT_EQ(rec.body, "");
      // A 405 answer carries no headers at all, not even Allow.
      EXPECT_EQ(rec.result_header().size(), 0u);
    }
    if (c.status == 301) {
      EXPECT_EQ(rec.result_header().Get("Location"), c.location) << c.target;
      EXPECT_EQ(rec.body, "");
    }
  }
}

TEST_F(EndpointsTest, QueryPairRules) {
  Build({{"DEV_MODE", ""}});
  // Only the first "regions" pair counts; ";" separates pairs too.
  auto first =
      Do("GET", "/services/x/resources?regions=eu-west-1&regions=us-east-2&accounts=418723625500");
  EXPECT_NE(first.body.find("resource-2"), std::string::npos);
  // The us-east-2 query further down returns resource-1, so its absence here agrees with the
  // second pair being ignored.
  EXPECT_EQ(first.body.find("resource-1"), std::string::npos);
  auto semicolon = Do("GET", "/services/x/resources?regions=us-east-2;accounts=278723625599");
  // If ";" did not separate pairs, the accounts value would become part of regions, and a request
  // without an accounts pair gets 404.
  EXPECT_EQ(semicolon.status, 200);
  EXPECT_NE(semicolon.body.find("resource-1"), std::string::npos);
}

}  // namespace
}  // namespace app::application
