// What the client counts and reports about its calls: the outcome, retry,
// throttling and latency series, credentials and AssumeRole figures, and the
// per-attempt records an observer sees, none of them carrying a secret.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/context.h"
#include "fake_http.h"
#include "platform/aws/athena.h"
#include "platform/aws/client.h"
#include "platform/aws/metrics.h"
#include "platform/aws/sts.h"

namespace platform::aws {
namespace {

using testing::Answer;
using testing::FakeHttpClient;

// These three values are distinctive so that the last test can search the recorded attempts for
// each of them. Instruments::For hands all three to the client as static credentials.
constexpr char kKeyID[] = "AKIAEXAMPLEKEYID0002";
constexpr char kSecret[] = "s3qg8iMLOr7fd5gWFZh1qf4aIEZu4yp5vFBU2140";
constexpr char kToken[] = "SESSIONTOKENsessiontokenSESSIONTOKEN0002";

using Labels = std::map<std::string, std::string>;

// The value of a series (the sample count for a histogram), or -1 when the
// series does not exist.
double Sample(const ClientMetrics& m, std::string_view family, const Labels& labels) {
  // Everything is collected afresh on each call, so a value reflects the calls made up to that
  // moment. A collector that reports an error fails the running test but does not stop the search.
  std::vector<metrics::MetricFamily> out;
  for (const auto& c : m.Collectors()) EXPECT_FALSE(c->Collect(out));
  for (const auto& f : out) {
    if (f.name != family) continue;
    for (const auto& s : f.metrics) {
      Labels got;
      for (const auto& l : s.labels) got[l.name] = l.value;
      // The label set must match exactly, not as a subset. Asking for aws_client_requests_total
      // with service and operation but no outcome gives -1, not the sum over the outcomes.
      if (got != labels) continue;
      return f.type == metrics::MetricType::kHistogram ? static_cast<double>(s.histogram.count)
                                                       : s.value;
    }
  }
  // Counts are never negative, so -1 keeps "no such series" apart from a series that exists at 0;
  // the tests rely on both answers.
  return -1;
}

class RecordingObserver : public CallObserver {
 public:
  // The strings are owned copies, so an attempt can be examined after the call that reported it
  // has returned.
  struct Attempt {
    std::string service, operation, region, outcome, request_id;
    int status, attempt;
  };
  void OnAttempt(const AttemptRecord& a) override {
    // One observer is shared by every client built from the same Instruments, and the concurrent
    // test runs such clients on four threads. The tests read the vector without the lock, once
    // their calls have returned.
    std::lock_guard lock(mu);
    attempts.push_back({std::string(a.service), std::string(a.operation), std::string(a.region),
                        std::string(a.outcome), std::string(a.request_id), a.status, a.attempt});
  }
  void OnDefaultCredentials(std::string_view, std::string_view, std::string_view) override {}
  std::mutex mu;
  std::vector<Attempt> attempts;
};

// Each test, or each table case, makes its own Instruments, so counts start from nothing and
// expected values can be exact.
struct Instruments {
  std::shared_ptr<ClientMetrics> metrics = std::make_shared<ClientMetrics>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();

  Config For(std::shared_ptr<HttpClient> http) const {
    Config cfg;
    cfg.Region = "eu-west-1";
    cfg.BaseEndpoint = "https://aws.test";
    cfg.Credentials = NewStaticCredentialsProvider(kKeyID, kSecret, kToken);
    cfg.HTTPClient = std::move(http);
    // A zero base delay keeps the cases that retry from waiting between attempts.
    cfg.Retry.BaseDelay = std::chrono::milliseconds(0);
    cfg.Metrics = metrics;
    cfg.Observer = observer;
    return cfg;
  }
};

// Stands for a request that got no HTTP response at all: the result is an error whose payload is a
// TransportFailure, so there is no status or code to label it by. The table below expects the
// outcome "network" for it.
base::Result<HttpResponse> NoAnswer() {
  return base::Fail(base::Error::WithPayload(TransportFailure{true}, "connection refused"));
}

TEST(OutcomeLabel, CodesAndClasses) {
  // A 2xx status wins over whatever code comes with it. Otherwise a recognised code is the label,
  // and an unrecognised one falls back to the status class, which keeps text chosen by a server
  // out of the label values. 999 belongs to no class and becomes "other".
  const struct {
    int status;
    const char* code;
    const char* want;
  } cases[] = {
      {200, "", "2xx"},
      {204, "Anything", "2xx"},
      {400, "ThrottlingException", "ThrottlingException"},
      {403, "AccessDenied", "AccessDenied"},
      {400, "SomethingNobodyDefined", "4xx"},
      {400, "UnknownError", "4xx"},
      {503, "", "5xx"},
      {302, "", "3xx"},
      {999, "", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeLabel(c.status, c.code), c.want) << c.status << " " << c.code;
  }
}

TEST(ClientMetrics, SeriesPerCallOutcome) {
  // The table's lambdas capture this string by reference, so it has to be declared before the
  // table and outlive it.
  const std::string throttle = R"({"__type":"ThrottlingException","message":"Rate exceeded"})";
  const struct {
    const char* name;
    std::vector<std::function<base::Result<HttpResponse>()>> answers;  // the last repeats
    std::string outcome;
    // The two counts differ because the first send is not a retry: with 429 every time, three
    // attempts are made, all three throttled, but two of them are retries.
    double retries, throttled;
  } cases[] = {
      {"success", {[] { return Answer(200, "{}"); }}, "2xx", 0, 0},
      {"throttled then successful",
       {[&] { return Answer(400, throttle); }, [] { return Answer(200, "{}"); }},
       "2xx",
       1,
       1},
      {"429 every time", {[] { return Answer(429, "{}"); }}, "4xx", 2, 3},
      {"denied, not retried",
       {[] { return Answer(403, R"({"__type":"AccessDeniedException"})"); }},
       "AccessDeniedException",
       0,
       0},
      {"made-up code falls back to the class",
       {[] { return Answer(400, R"({"__type":"Evil\u0000Code-1234567"})"); }},
       "4xx",
       0,
       0},
      {"server errors", {[] { return Answer(503, "{}"); }}, "5xx", 2, 0},
      {"no answer", {[] { return NoAnswer(); }}, "network", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instruments s;
    size_t n = 0;
    // The index stops at the last answer. With two answers, successive requests get 0, 1, 1 and so
    // on.
    auto http = std::make_shared<FakeHttpClient>(
        [&](const HttpRequest&) { return c.answers[std::min(n++, c.answers.size() - 1)](); });
    (void)NewAthenaClient(s.For(http))->ListWorkGroups(base::Context::Background(), {});
    const Labels op = {{"service", "Athena"}, {"operation", "ListWorkGroups"}};
    Labels with_outcome = op;
    with_outcome["outcome"] = c.outcome;
    // Requests and durations are counted per call, not per attempt, so a call that needed three
    // attempts still adds 1 here.
    EXPECT_EQ(Sample(*s.metrics, "aws_client_requests_total", with_outcome), 1);
    // A call without retries must show 0, not -1: the series exists even when nothing was retried.
    EXPECT_EQ(Sample(*s.metrics, "aws_client_retries_total", op), c.retries);
    EXPECT_EQ(Sample(*s.metrics, "aws_client_throttled_total", op), c.throttled);
    EXPECT_EQ(Sample(*s.metrics, "aws_client_request_duration_seconds", op), 1);
    // A failed Athena call must not appear among the AssumeRole failures, whatever its outcome.
    EXPECT_EQ(Sample(*s.metrics, "aws_client_assume_role_failures_total", {{"reason", c.outcome}}),
              -1);
  }
}

TEST(ClientMetrics, ConcurrentCallsMakeOneSeriesEach) {
  Instruments s;
  auto http =
      std::make_shared<FakeHttpClient>([](const HttpRequest&) { return Answer(200, "{}"); });
  const Config cfg = s.For(http);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own client, but all report to the one ClientMetrics in cfg. Four threads
    // of 25 rounds give 100 calls per operation, and a lost update or a duplicated series would
    // show as a smaller number.
    threads.emplace_back([&] {
      auto athena = NewAthenaClient(cfg);
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(athena->ListWorkGroups(base::Context::Background(), {}));
        EXPECT_TRUE(athena->ListDataCatalogs(base::Context::Background(), {}));
      }
    });
  }
  // The threads use cfg by reference and are still counting until joined, so this must come before
  // the samples are read.
  for (auto& t : threads) t.join();
  for (const char* op : {"ListWorkGroups", "ListDataCatalogs"}) {
    EXPECT_EQ(Sample(*s.metrics, "aws_client_requests_total",
                     {{"service", "Athena"}, {"operation", op}, {"outcome", "2xx"}}),
              100);
    EXPECT_EQ(Sample(*s.metrics, "aws_client_request_duration_seconds",
                     {{"service", "Athena"}, {"operation", op}}),
              100);
  }
}

TEST(ClientMetrics, CancelledCall) {
  Instruments s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling from inside the handler means the context is already done when the transport error
  // comes back. The call must then be labelled by the cancellation, not as "network", and must not
  // be retried.
  auto http = std::make_shared<FakeHttpClient>([&, cancel = cancel](const HttpRequest&) {
    cancel();
    return base::Fail(base::Error::WithPayload(TransportFailure{false}, "aborted"));
  });
  auto r = NewAthenaClient(s.For(http))->ListWorkGroups(ctx, {});
  ASSERT_FALSE(r);
  const Labels op = {{"service", "Athena"}, {"operation", "ListWorkGroups"}};
  EXPECT_EQ(
      Sample(*s.metrics, "aws_client_requests_total",
             {{"service", "Athena"}, {"operation", "ListWorkGroups"}, {"outcome", "canceled"}}),
      1);
  EXPECT_EQ(
      Sample(*s.metrics, "aws_client_requests_total",
             {{"service", "Athena"}, {"operation", "ListWorkGroups"}, {"outcome", "network"}}),
      -1);
  EXPECT_EQ(Sample(*s.metrics, "aws_client_retries_total", op), 0);
  EXPECT_EQ(Sample(*s.metrics, "aws_client_request_duration_seconds", op), 1);
  ASSERT_EQ(s.observer->attempts.size(), 1u);
  EXPECT_EQ(s.observer->attempts[0].outcome, "canceled");
}

TEST(ClientMetrics, AssumeRoleFailuresAndCredentialRefreshes) {
  Instruments s;
  auto http = std::make_shared<FakeHttpClient>([](const HttpRequest&) {
    return Answer(403,
                  "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                  "<Message>not allowed</Message></Error><RequestId>r-9</RequestId>"
                  "</ErrorResponse>");
  });
  // The STS client receives the metrics through its configuration and the cache through its
  // options, so both series end up in the same place.
  auto role = NewCredentialsCache(
      NewAssumeRoleProvider(NewSTSClient(s.For(http)), "arn:aws:iam::222222222222:role/R"),
      {.Metrics = s.metrics});
  EXPECT_FALSE(role->Retrieve(base::Context::Background()));
  EXPECT_EQ(
      Sample(*s.metrics, "aws_client_assume_role_failures_total", {{"reason", "AccessDenied"}}), 1);
  EXPECT_EQ(Sample(*s.metrics, "aws_client_credential_refreshes_total", {{"result", "error"}}), 1);

  auto fine =
      NewCredentialsCache(NewStaticCredentialsProvider(kKeyID, kSecret), {.Metrics = s.metrics});
  EXPECT_TRUE(fine->Retrieve(base::Context::Background()));
  EXPECT_TRUE(fine->Retrieve(base::Context::Background()));  // cached: no refresh
  // Two retrievals, one refresh. The earlier failure is under the "error" label and does not
  // disturb this count.
  EXPECT_EQ(Sample(*s.metrics, "aws_client_credential_refreshes_total", {{"result", "success"}}),
            1);
}

TEST(CallObserver, OneRecordPerAttemptWithoutSecrets) {
  Instruments s;
  int n = 0;
  auto http = std::make_shared<FakeHttpClient>([&](const HttpRequest& req) {
    // An answer that echoes the request's secrets back.
    std::string auth = FakeHttpClient::Header(req, "Authorization");
    if (n++ == 0) {
      // A SigV4 Authorization header contains the access key ID and the signature, so the first
      // request ID carries both back to the client.
      return Answer(400, R"({"__type":"ThrottlingException","message":"slow down"})",
                    {{"x-amzn-requestid", "first " + auth}});
    }
    return Answer(200, "{}", {{"x-amzn-requestid", "second"}});
  });
  ASSERT_TRUE(NewAthenaClient(s.For(http))->ListWorkGroups(base::Context::Background(), {}));
  ASSERT_EQ(s.observer->attempts.size(), 2u);
  const auto& first = s.observer->attempts[0];
  EXPECT_EQ(first.service, "Athena");
  EXPECT_EQ(first.operation, "ListWorkGroups");
  EXPECT_EQ(first.region, "eu-west-1");
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.outcome, "ThrottlingException");
  EXPECT_EQ(first.attempt, 1);
  // Just the harmless prefix is compared, since what follows it must not be recorded as it was
  // sent.
  EXPECT_TRUE(first.request_id.starts_with("first ")) << first.request_id;
  const auto& second = s.observer->attempts[1];
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.outcome, "2xx");
  EXPECT_EQ(second.attempt, 2);
  EXPECT_EQ(second.request_id, "second");
  // This must be the first request, because its header is the one that was echoed.
  const std::string auth = FakeHttpClient::Header(http->requests.at(0), "Authorization");
  // "Signature=" is 10 characters long and the signature is the last part of the header, so the
  // rest of the string is the signature itself.
  const std::string signature = auth.substr(auth.find("Signature=") + 10);
  for (const auto& a : s.observer->attempts) {
    for (const std::string& secret :
         {std::string(kKeyID), std::string(kSecret), std::string(kToken), signature}) {
      EXPECT_EQ(a.request_id.find(secret), std::string::npos) << a.request_id;
    }
  }
}

}  // namespace
}  // namespace platform::aws
