// The operation engine against a local server: error texts per protocol,
// retries, cancellation, and secrets kept out of error texts.
#include "platform/aws/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "platform/aws/athena.h"
#include "platform/aws/errors.h"
#include "platform/aws/organizations.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/redshift.h"
#include "platform/aws/sts.h"
#include "test_server.h"

namespace platform::aws {
namespace {

using testing::Recorded;
using testing::TestServer;

constexpr char kKeyID[] = "AKIAEXAMPLEKEYID0001";
constexpr char kSecret[] = "s3ga8pZRDp7yq4iCDUc6el8xLSEw0rl6gDTU3900";
constexpr char kToken[] = "SESSIONTOKENsessiontokenSESSIONTOKEN0001";

// Points a client at the local server and cuts the base retry delay to 1 ms, so cases that retry
// finish quickly. The attempt limit keeps its default, which the request counts of three further
// down rely on.
Config TestConfig(const TestServer& server) {
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = server.URL();
  cfg.Credentials = NewStaticCredentialsProvider(kKeyID, kSecret, kToken);
  cfg.HTTPClient = SharedHttpClient();
  cfg.Retry.BaseDelay = std::chrono::milliseconds(1);
  return cfg;
}

// One server answer and the exact error text it must lead to. The call is stored as a function
// because the clients differ in their operations and input types.
struct ErrorCase {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::function<base::Error(const Config&)> call;
  std::string want;
};

// Drops a successful result and keeps only the error, so that calls with different result types
// share one signature. An empty base::Error tests as false, so an unexpected success is caught by
// ASSERT_TRUE(err) in the loop.
base::Error CallPrometheus(const Config& cfg) {
  auto r = NewPrometheusClient(cfg)->DescribeWorkspace(base::Context::Background(),
                                                       {.WorkspaceId = "ws-1"});
  return r ? base::Error() : r.error();
}
base::Error CallAthena(const Config& cfg) {
  auto r = NewAthenaClient(cfg)->ListWorkGroups(base::Context::Background(), {});
  return r ? base::Error() : r.error();
}
base::Error CallOrganizations(const Config& cfg) {
  auto r = NewOrganizationsClient(cfg)->ListAccountsForParent(base::Context::Background(),
                                                              {.ParentId = "ou-1"});
  return r ? base::Error() : r.error();
}
base::Error CallRedshift(const Config& cfg) {
  auto r = NewRedshiftClient(cfg)->DescribeClusters(base::Context::Background(), {});
  return r ? base::Error() : r.error();
}
base::Error CallSts(const Config& cfg) {
  auto r = NewSTSClient(cfg)->AssumeRole(
      base::Context::Background(), {.RoleArn = "arn:aws:iam::1:role/r", .RoleSessionName = "s"});
  return r ? base::Error() : r.error();
}

TEST(ServiceClient, ErrorTextsPerProtocol) {
  // The case using this body sends no request ID header, so xml-req-1 can only come from the
  // RequestId element. The namespace on the root element must not stop Code and Message from being
  // found.
  const std::string xml_error =
      "<ErrorResponse xmlns=\"http://redshift.amazonaws.com/doc/2012-12-01/\"><Error>"
      "<Type>Sender</Type><Code>AccessDenied</Code><Message>User: arn:aws:iam::1:user/u is not "
      "authorized to perform: redshift:DescribeClusters</Message></Error>"
      "<RequestId>xml-req-1</RequestId></ErrorResponse>";
  const ErrorCase cases[] = {
      {"rest-json, type in header",
       404,
       {{"x-amzn-RequestId", "req-1"},
        {"x-amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/coral/"}},
       R"({"message":"Workspace ws-1 not found"})",
       CallPrometheus,
       "operation error amp: DescribeWorkspace, https response error StatusCode: 404, RequestID: "
       "req-1, api error ResourceNotFoundException: Workspace ws-1 not found"},
      {"rest-json, code in body",
       403,
       {{"x-amzn-RequestId", "req-2"}},
       R"({"code":"AccessDeniedException","Message":"no"})",
       CallPrometheus,
       "operation error amp: DescribeWorkspace, https response error StatusCode: 403, RequestID: "
       "req-2, api error AccessDeniedException: no"},
      {"json 1.1, namespaced type",
       400,
       {{"x-amzn-RequestId", "req-3"}},
       R"({"__type":"com.amazonaws.athena#InvalidRequestException","Message":"bad request"})",
       CallAthena,
       "operation error Athena: ListWorkGroups, https response error StatusCode: 400, RequestID: "
       "req-3, api error InvalidRequestException: bad request"},
      {"json 1.1, access denied",
       400,
       {{"x-amzn-RequestId", "req-4"}},
       R"({"__type":"AccessDeniedException","message":"You don't have permissions"})",
       CallOrganizations,
       "operation error Organizations: ListAccountsForParent, https response error StatusCode: "
       "400, RequestID: req-4, api error AccessDeniedException: You don't have permissions"},
      {"json, unreadable body",
       403,
       {},
       "<html>denied</html>",
       CallAthena,
       "operation error Athena: ListWorkGroups, https response error StatusCode: 403, RequestID: "
       ", api error UnknownError: UnknownError"},
      {"query, request ID from body",
       403,
       {},
       xml_error,
       CallRedshift,
       "operation error Redshift: DescribeClusters, https response error StatusCode: 403, "
       "RequestID: xml-req-1, api error AccessDenied: User: arn:aws:iam::1:user/u is not "
       "authorized to perform: redshift:DescribeClusters"},
      {"query, STS",
       403,
       {{"x-amzn-RequestId", "sts-1"}},
       "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed"
       "</Message></Error><RequestId>other</RequestId></ErrorResponse>",
       CallSts,
       "operation error STS: AssumeRole, https response error StatusCode: 403, RequestID: sts-1, "
       "api error AccessDenied: not allowed"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the loop variable by reference works because the call below completes within the
    // same iteration, and the next iteration installs its own handler.
    server.SetHandler([&](const Recorded&, httplib::Response& res) {
      res.status = c.status;
      for (const auto& [k, v] : c.headers) res.set_header(k, v);
      // XML and HTML bodies are labelled as JSON too, and the XML cases must still be parsed, so
      // the choice of parser cannot hang on this header.
      res.set_content(c.body, "application/json");
    });
    base::Error err = c.call(TestConfig(server));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // The flat text hides a chain of typed errors. Callers can still pull out the HTTP layer, with
    // its status, and the operation layer, so wrapping must preserve both.
    const ResponseError* resp = base::As<ResponseError>(err);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->StatusCode, c.status);
    EXPECT_NE(base::As<OperationError>(err), nullptr);
  }
}

struct RetryCase {
  const char* name;
  std::vector<std::pair<int, std::string>> answers;  // status, body; the last repeats
  size_t want_requests;
  bool want_ok;
};

TEST(ServiceClient, StandardRetries) {
  // The status alone does not decide: a 400 with ThrottlingException is sent again, while a 400
  // with ValidationException is final. The 5xx answers and 429 are retried with no error code in
  // the body. "5xx every time" stops at three requests, the default limit.
  const RetryCase cases[] = {
      {"5xx then success", {{500, "{}"}, {503, "{}"}, {200, R"({"WorkGroups":[]})"}}, 3, true},
      {"5xx every time", {{502, "{}"}}, 3, false},
      {"throttling code",
       {{400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})"}, {200, "{}"}},
       2,
       true},
      {"too many requests", {{429, "{}"}, {200, "{}"}}, 2, true},
      {"client error is final",
       {{400, R"({"__type":"ValidationException","message":"x"})"}},
       1,
       false},
      {"access denied is final", {{403, R"({"__type":"AccessDeniedException"})"}}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it outlives the handler that counts with it. It is atomic
    // because the handler runs outside the test's own thread.
    std::atomic<size_t> n{0};
    TestServer server([&](const Recorded&, httplib::Response& res) {
      // Picks the next answer and stays on the last one. With the single 502 answer, n is 0, 1 and
      // 2 over three requests, and the index is 0 each time.
      size_t i = std::min(n++, c.answers.size() - 1);
      res.status = c.answers[i].first;
      res.set_content(c.answers[i].second, "application/x-amz-json-1.1");
    });
    auto r = NewAthenaClient(TestConfig(server))->ListWorkGroups(base::Context::Background(), {});
    EXPECT_EQ(r.has_value(), c.want_ok);
    EXPECT_EQ(server.Requests().size(), c.want_requests);
  }
}

// Running out of attempts must not change the error: the text and code are those of the service's
// last answer, with nothing added about retries.
TEST(ServiceClient, ThrottledAfterAllAttemptsKeepsTheServiceError) {
  TestServer server([](const Recorded&, httplib::Response& res) {
    res.status = 400;
    res.set_header("x-amzn-RequestId", "t-1");
    res.set_content(R"({"__type":"TooManyRequestsException","message":"Rate exceeded"})",
                    "application/x-amz-json-1.1");
  });
  auto r = NewOrganizationsClient(TestConfig(server))
               ->ListOrganizationalUnitsForParent(base::Context::Background(), {.ParentId = "r-1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "operation error Organizations: ListOrganizationalUnitsForParent, https response error "
            "StatusCode: 400, RequestID: t-1, api error TooManyRequestsException: Rate exceeded");
  EXPECT_EQ(ErrorCode(r.error()), "TooManyRequestsException");
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(ServiceClient, ConnectionFailuresAreRetriedThenReported) {
  // The inner scope takes a free port and then destroys the server, so nothing should be listening
  // there when the client connects.
  int port;
  {
    TestServer gone;
    port = gone.port();
  }
  // Built by hand because TestConfig needs a running server to take its URL from.
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = "http://127.0.0.1:" + std::to_string(port);
  cfg.Credentials = NewStaticCredentialsProvider(kKeyID, kSecret);
  cfg.Retry.BaseDelay = std::chrono::milliseconds(1);
  auto r = NewPrometheusClient(cfg)->ListWorkspaces(base::Context::Background(), {});
  ASSERT_FALSE(r);
  // No answer arrived, so the text carries status 0 and an empty request ID. Only the start is
  // compared, because the port changes from run to run.
  EXPECT_TRUE(r.error().Message().starts_with(
      "operation error amp: ListWorkspaces, https response error StatusCode: 0, RequestID: , "
      "request send failed, Get \"http://127.0.0.1:"))
      << r.error().Message();
}

TEST(ServiceClient, CancelStopsARequestInFlight) {
  TestServer server([](const Recorded&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  // Installed after construction because this handler refers to the server itself. It waits in
  // Hold so that no answer can arrive before the cancel.
  server.SetHandler([&server](const Recorded&, httplib::Response& res) {
    server.Hold();
    res.status = 200;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client = NewPrometheusClient(TestConfig(server));
  // The init-capture gives the thread its own copy of the cancel function instead of a reference
  // to the structured binding.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client->ListWorkspaces(ctx, {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_EQ(r.error().Message(), "operation error amp: ListWorkspaces, canceled, context canceled");
  // The cancel comes after about 100 ms, which leaves roughly another 100 ms for the call to
  // notice it and return.
  EXPECT_LT(elapsed, std::chrono::milliseconds(200));
  // Released only after the time is taken and the error checked, so the end of the call cannot be
  // put down to the server answering.
  server.Release();
}

TEST(ServiceClient, CancelStopsTheBackoffSleep) {
  TestServer server([](const Recorded&, httplib::Response& res) { res.status = 500; });
  Config cfg = TestConfig(server);
  // The delay and its cap are both raised, so that neither one keeps the backoff short.
  cfg.Retry.BaseDelay = std::chrono::seconds(10);
  cfg.Retry.MaxBackoff = std::chrono::seconds(10);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // With a ten-second ceiling the first backoff is almost surely long; the
  // deadline must cut it short whatever its length.
  auto r = NewAthenaClient(cfg)->ListDataCatalogs(ctx, {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(elapsed, std::chrono::milliseconds(300));
  // If the random delays happened to be tiny, all three attempts could finish before the deadline,
  // and the error would then be the 500 itself. The deadline is therefore expected only when fewer
  // than three requests were sent.
  if (server.Requests().size() < 3) {
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Message();
  }
  cancel();
}

// The context is cancelled before the call, so even the first attempt must not go out; the empty
// request list proves it.
TEST(ServiceClient, AlreadyCancelledContextSendsNothing) {
  TestServer server;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = NewPrometheusClient(TestConfig(server))->ListWorkspaces(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_TRUE(server.Requests().empty());
}

// A peer that echoes what it got (a proxy's error page, a debugging
// endpoint) must not make keys, tokens or signatures part of an error text,
// which ends up in warnings shown to users and in logs.
TEST(ServiceClient, NoSecretInErrorTexts) {
  // The credentials are echoed in two places that feed the error text: the request ID header and
  // the message in the body.
  TestServer server([](const Recorded& req, httplib::Response& res) {
    res.status = 403;
    res.set_header("x-amzn-RequestId", req.Header("Authorization"));
    // The raw string ends at the first parenthesis followed by a quote, so this piece stops after
    // "got " and leaves the JSON string open; the last piece closes it.
    res.set_content(R"({"__type":"SignatureDoesNotMatch","message":"got )" +
                        req.Header("Authorization") + " token " +
                        req.Header("X-Amz-Security-Token") + R"("})",
                    "application/json");
  });
  auto r = NewAthenaClient(TestConfig(server))->ListWorkGroups(base::Context::Background(), {});
  ASSERT_FALSE(r);
  const std::string auth = server.Requests().at(0).Header("Authorization");
  // Skips the 10 characters of "Signature=" and takes the rest of the header, where the signature
  // stands last.
  const std::string signature = auth.substr(auth.find("Signature=") + 10);
  // An HMAC-SHA256 signature is 32 bytes, or 64 hex digits. The check makes sure the search below
  // looks for a real signature and not a badly cut piece.
  ASSERT_EQ(signature.size(), 64u);
  for (const std::string& secret :
       {std::string(kKeyID), std::string(kSecret), std::string(kToken), signature}) {
    EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
  }
  // Only the secrets may disappear: the error code and the harmless start of the message must
  // still reach the user.
  EXPECT_NE(r.error().Message().find("api error SignatureDoesNotMatch: got "), std::string::npos);
}

TEST(ServiceClient, CredentialFailuresAreWordedAndNotRetried) {
  TestServer server;
  Config cfg = TestConfig(server);
  // Empty static keys make the provider fail, and the cache around it adds its own "failed to
  // refresh cached credentials" to the text.
  cfg.Credentials = NewCredentialsCache(NewStaticCredentialsProvider("", ""));
  auto r = NewPrometheusClient(cfg)->ListWorkspaces(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "operation error amp: ListWorkspaces, get identity: get credentials: failed to refresh "
            "cached credentials, static credentials are empty");
  // Credentials are needed to sign a request, so failing to get them ends the operation before
  // anything is sent.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace platform::aws
