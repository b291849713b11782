// Clock-skew correction, the retry quota of standard mode and the rate
// limiter of adaptive mode.
#include "platform/aws/retry.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/context.h"
#include "fake_http.h"
#include "platform/aws/athena.h"
#include "platform/aws/client.h"
#include "platform/aws/redshift.h"
#include "platform/aws/sigv4.h"
#include "testing/fake_env.h"

namespace platform::aws {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::Answer;
using testing::FakeHttpClient;

std::string HttpDate(WallClock::time_point t) {
  time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

WallClock::time_point AmzDate(const HttpRequest& req) {
  std::tm tm{};
  strptime(FakeHttpClient::Header(req, "X-Amz-Date").c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return WallClock::from_time_t(timegm(&tm));
}

Config Base(std::shared_ptr<HttpClient> http) {
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = "https://aws.test";
  cfg.Credentials = NewStaticCredentialsProvider("AKIAEXAMPLEKEYID0003", "secret0003secret0003");
  cfg.HTTPClient = std::move(http);
  cfg.Retry.BaseDelay = std::chrono::milliseconds(0);
  cfg.Metrics = std::make_shared<ClientMetrics>();
  return cfg;
}

TEST(ParseHttpDate, Forms) {
  const auto want = WallClock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_EQ(ParseHttpDate(""), std::nullopt);
  EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

// The server keeps real time and refuses a signature more than 15 minutes
// off, as AWS does; the client's clock is off by `skew`.
struct SkewCase {
  const char* name;
  minutes skew;
  bool query_protocol;
  // What the refusal carries.
  bool date_header = true;
  // The server's own clock is off too and moves on: it refuses every request.
  bool refuse_always = false;
  int max_attempts = 3;
  size_t want_requests;
  bool want_ok;
};

TEST(ClockSkew, RefusedOnceThenSignedAtServerTime) {
  const SkewCase cases[] = {
      {"clock 20 minutes ahead, json", minutes(20), false, true, false, 3, 2, true},
      {"clock 20 minutes behind, query", minutes(-20), true, true, false, 3, 2, true},
      {"correction does not count as an attempt", minutes(30), false, true, false, 1, 2, true},
      {"no Date header: nothing to correct by", minutes(20), false, false, false, 3, 1, false},
      {"refused again after the correction", minutes(20), false, true, true, 3, 2, false},
      {"clock right, signature really wrong", minutes(0), false, true, true, 3, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int refusals = 0;
    auto http = std::make_shared<FakeHttpClient>([&](const HttpRequest& req) {
      auto now = WallClock::now();
      auto off = AmzDate(req) - now;
      bool skewed = off > minutes(15) || off < minutes(-15);
      if (!skewed && !c.refuse_always) {
        return Answer(200, c.query_protocol
                               ? "<DescribeClustersResponse><DescribeClustersResult><Clusters/>"
                                 "</DescribeClustersResult></DescribeClustersResponse>"
                               : "{}");
      }
      HeaderList headers;
      if (c.date_header) {
        // A server refusing everything has a clock of its own that drifts.
        headers.emplace_back("date", HttpDate(now + minutes(7) * refusals));
      }
      ++refusals;
      if (c.query_protocol) {
        return Answer(403,
                      "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>Signature "
                      "expired</Message></Error></ErrorResponse>",
                      headers);
      }
      return Answer(403,
                    R"({"__type":"com.amazon.coral.service#InvalidSignatureException",)"
                    R"("message":"Signature expired"})",
                    headers);
    });
    Config cfg = Base(http);
    cfg.TimeOffsets = std::make_shared<ClockOffsets>();
    cfg.Retry.MaxAttempts = c.max_attempts;
    cfg.Now = [skew = c.skew] { return WallClock::now() + skew; };
    auto call = [&] {
      if (c.query_protocol) {
        auto r = NewRedshiftClient(cfg)->DescribeClusters(base::Context::Background(), {});
        return r ? base::Error() : r.error();
      }
      auto r = NewAthenaClient(cfg)->ListWorkGroups(base::Context::Background(), {});
      return r ? base::Error() : r.error();
    };
    base::Error err = call();
    EXPECT_EQ(!err, c.want_ok) << err.Message();
    ASSERT_EQ(http->requests.size(), c.want_requests);
    if (!c.want_ok) continue;
    // The retry was signed at the server's time, and the offset stays for
    // the next client made from the same configuration.
    auto off = AmzDate(http->requests.back()) - WallClock::now();
    EXPECT_LT(std::chrono::abs(off), minutes(1));
    EXPECT_LT(std::chrono::abs(cfg.TimeOffsets->For(cfg.BaseEndpoint)->Get() + c.skew), minutes(1));
    http->requests.clear();
    EXPECT_FALSE(call());
    EXPECT_EQ(http->requests.size(), 1u);
  }
}

TEST(ClockOffset, CorrectsOnlySkewCodesBeyondTheThreshold) {
  const auto local = WallClock::from_time_t(1'700'000'000);
  const struct {
    const char* code;
    minutes server_ahead;
    bool want;
  } cases[] = {
      {"RequestTimeTooSkewed", minutes(5), true}, {"RequestExpired", minutes(-5), true},
      {"AuthFailure", minutes(60), true},         {"SignatureDoesNotMatch", minutes(3), false},
      {"AccessDenied", minutes(60), false},
  };
  for (const auto& c : cases) {
    ClockOffset offset;
    EXPECT_EQ(offset.Correct(c.code, HttpDate(local + c.server_ahead), local), c.want) << c.code;
    EXPECT_EQ(offset.Get(),
              c.want ? std::chrono::milliseconds(c.server_ahead) : std::chrono::milliseconds(0));
  }
  // A new offset replaces the old one; it is not added to it.
  ClockOffset offset;
  ASSERT_TRUE(offset.Correct("RequestExpired", HttpDate(local + minutes(10)), local));
  EXPECT_FALSE(offset.Correct("RequestExpired", HttpDate(local + minutes(11)), local));
  ASSERT_TRUE(offset.Correct("RequestExpired", HttpDate(local - minutes(10)), local));
  EXPECT_EQ(offset.Get(), minutes(-10));
}

TEST(ClockOffset, KeptWithinADayOfTheLocalClock) {
  const auto local = WallClock::from_time_t(1'700'000'000);  // 2023-11-14
  const struct {
    const char* name;
    std::string date;
    std::optional<hours> want;  // nullopt: no correction
  } cases[] = {
      {"a year ahead", HttpDate(local + hours(24 * 365)), hours(24)},
      {"a year behind", HttpDate(local - hours(24 * 365)), hours(-24)},
      {"in 2200", "Wed, 01 Jan 2200 00:00:00 GMT", hours(24)},
      {"beyond the clock's range", "Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"before the clock's range", "Sat, 01 Jan 1000 00:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockOffset offset;
    EXPECT_EQ(offset.Correct("RequestTimeTooSkewed", c.date, local), c.want.has_value());
    EXPECT_EQ(offset.Get(), c.want.value_or(hours(0)));
    // The same answer again changes nothing, so a call does not re-sign for it.
    EXPECT_FALSE(offset.Correct("RequestTimeTooSkewed", c.date, local));
  }
}

TEST(ClockSkew, LearnedOnlyFromSignedRequests) {
  static constexpr ServiceInfo kService{.ServiceID = "Test",
                                        .EndpointPrefix = "test",
                                        .SigningName = "test",
                                        .Wire = Protocol::kJson,
                                        .JsonVersion = "1.1",
                                        .TargetPrefix = "Test"};
  for (bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "unsigned" : "signed");
    auto http = std::make_shared<FakeHttpClient>([](const HttpRequest&) {
      return Answer(403, R"({"__type":"InvalidSignatureException","message":"no"})",
                    {{"date", HttpDate(WallClock::now() + hours(2))}});
    });
    Config cfg = Base(http);
    cfg.TimeOffsets = std::make_shared<ClockOffsets>();
    ServiceClient client(cfg, kService);
    EXPECT_FALSE(
        client.Invoke(base::Context::Background(), {.Name = "Probe", .Anonymous = anonymous}));
    // A signed request is signed again once at the server's time.
    EXPECT_EQ(http->requests.size(), anonymous ? 1u : 2u);
    EXPECT_EQ(cfg.TimeOffsets->For(cfg.BaseEndpoint)->Get() == std::chrono::milliseconds(0),
              anonymous);
  }
}

// Each endpoint host has its own offset: a stand-in behind an override whose
// clock is two hours ahead is answered at its time, while the signatures
// sent to AWS itself stay on the local clock.
TEST(ClockSkew, KeptPerEndpointHost) {
  const auto ahead = hours(2);
  auto http = std::make_shared<FakeHttpClient>([&](const HttpRequest& req) {
    const bool skewed_host = req.url.starts_with("https://skewed.test/");
    const auto server_now = WallClock::now() + (skewed_host ? ahead : hours(0));
    const auto off = AmzDate(req) - server_now;
    if (off > minutes(15) || off < minutes(-15)) {
      // Athena speaks JSON there, Redshift the query protocol here.
      return Answer(403,
                    skewed_host ? R"({"__type":"InvalidSignatureException","message":"expired"})"
                                : "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code>"
                                  "<Message>Signature expired</Message></Error></ErrorResponse>",
                    {{"date", HttpDate(server_now)}});
    }
    return Answer(200, skewed_host ? "{}"
                                   : "<DescribeClustersResponse><DescribeClustersResult><Clusters/>"
                                     "</DescribeClustersResult></DescribeClustersResponse>");
  });
  Config cfg = Base(http);
  cfg.ServiceEndpoints["ATHENA"] = "https://skewed.test";
  cfg.TimeOffsets = std::make_shared<ClockOffsets>();
  const auto ctx = base::Context::Background();

  ASSERT_TRUE(NewAthenaClient(cfg)->ListWorkGroups(ctx, {}));
  EXPECT_EQ(http->requests.size(), 2u);  // refused once, then signed at its time
  http->requests.clear();
  ASSERT_TRUE(NewRedshiftClient(cfg)->DescribeClusters(ctx, {}));
  ASSERT_EQ(http->requests.size(), 1u) << "AWS refused a signature moved by another endpoint";
  EXPECT_LT(std::chrono::abs(AmzDate(http->requests[0]) - WallClock::now()), minutes(1));
  // The stand-in's offset stays for its later calls.
  http->requests.clear();
  ASSERT_TRUE(NewAthenaClient(cfg)->ListWorkGroups(ctx, {}));
  EXPECT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(cfg.TimeOffsets->Size(), 2u);
}

TEST(RetryQuota, SpentByRetriesRefilledBySuccesses) {
  RetryQuota q;
  int granted = 0;
  while (q.Acquire(RetryQuota::kRetryCost)) ++granted;
  EXPECT_EQ(granted, RetryQuota::kCapacity / RetryQuota::kRetryCost);
  q.Release(0);  // a first-attempt success
  EXPECT_EQ(q.Available(), 1);
  q.Release(RetryQuota::kRetryCost);  // a retry that succeeded gives back its cost
  EXPECT_EQ(q.Available(), 6);
  for (int i = 0; i < 1000; ++i) q.Release(RetryQuota::kRetryCost);
  EXPECT_EQ(q.Available(), RetryQuota::kCapacity);
}

TEST(RetryQuota, AnExhaustedClientStopsRetrying) {
  int status = 500;
  auto http =
      std::make_shared<FakeHttpClient>([&](const HttpRequest&) { return Answer(status, "{}"); });
  auto athena = NewAthenaClient(Base(http));
  // Each failed call spends two retries of 5 from 500.
  for (int i = 0; i < 50; ++i)
    ASSERT_FALSE(athena->ListWorkGroups(base::Context::Background(), {}));
  EXPECT_EQ(http->requests.size(), 150u);
  ASSERT_FALSE(athena->ListWorkGroups(base::Context::Background(), {}));
  EXPECT_EQ(http->requests.size(), 151u);
  // Another client has a quota of its own.
  ASSERT_FALSE(NewAthenaClient(Base(http))->ListWorkGroups(base::Context::Background(), {}));
  EXPECT_EQ(http->requests.size(), 154u);
}

// Each client has a quota of its own, as the SDKs' retryers do: a client
// lives for one fetcher call (one service, region and account), so what one
// call's throttling spends leaves every other call's retries whole.
TEST(RetryQuota, EveryClientOfALoadedConfigurationHasItsOwn) {
  auto http = std::make_shared<FakeHttpClient>([](const HttpRequest&) { return Answer(500, ""); });
  auto cfg = LoadDefaultConfig({.Env = testing_support::EnvOf({
                                    {"HOME", "/nonexistent"},
                                    {"AWS_REGION", "eu-west-1"},
                                    {"AWS_ENDPOINT_URL", "https://aws.test"},
                                    {"AWS_ACCESS_KEY_ID", "AKIAEXAMPLEKEYID0003"},
                                    {"AWS_SECRET_ACCESS_KEY", "secret0003secret0003"},
                                }),
                                .HTTPClient = http});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->Retry.BaseDelay = std::chrono::milliseconds(0);
  const auto ctx = base::Context::Background();
  auto spent = NewAthenaClient(*cfg);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(spent->ListWorkGroups(ctx, {}));
  http->requests.clear();
  ASSERT_FALSE(spent->ListWorkGroups(ctx, {}));
  EXPECT_EQ(http->requests.size(), 1u) << "the spent client retried";
  // The next client of the same service and region retries as usual.
  http->requests.clear();
  ASSERT_FALSE(NewAthenaClient(*cfg)->ListWorkGroups(ctx, {}));
  EXPECT_EQ(http->requests.size(), 3u);
}

// Entries live while a client holds them or for 15 minutes after they were
// last asked for; what lives keeps its state.
TEST(SharedClientState, DropsEntriesIdleForFifteenMinutesThatNoClientHolds) {
  auto now = std::chrono::steady_clock::time_point() + hours(100);
  AdaptiveRateLimiters table([&] { return now; });
  auto held = table.For("Athena", "eu-west-1", "111111111111");
  held->Update(true);
  (void)table.For("Athena", "eu-west-2", "111111111111");
  table.For("Athena", "eu-west-3", "111111111111")->Update(true);
  now += minutes(10);
  (void)table.For("Athena", "eu-west-3", "111111111111");
  now += minutes(6);
  // eu-west-2 has been idle for 16 minutes, eu-west-3 for 6.
  (void)table.For("Redshift", "eu-west-1", "111111111111");
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_TRUE(table.For("Athena", "eu-west-3", "111111111111")->Enabled());
  EXPECT_EQ(table.For("Athena", "eu-west-1", "111111111111"), held);

  now += hours(1);
  (void)table.For("Athena", "eu-west-1", "111111111111");
  EXPECT_EQ(table.Size(), 1u);  // the one a client still holds
  held.reset();
  now += hours(1);
  (void)table.For("Athena", "us-east-1", "111111111111");
  EXPECT_EQ(table.Size(), 1u);

  for (int i = 0; i < 100; ++i) (void)table.For("Athena", "region-" + std::to_string(i), "1");
  now += minutes(16);
  (void)table.For("Athena", "eu-west-1", "1");
  EXPECT_EQ(table.Size(), 1u);
}

TEST(AdaptiveRateLimiter, ThrottleCutsTheRateWhichThenGrowsBack) {
  double now = 1000;
  AdaptiveRateLimiter limiter([&] { return now; });
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Off until the first throttle: sending is never held back.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.Acquire(done));
  EXPECT_FALSE(limiter.Enabled());

  for (int i = 0; i < 60; ++i) {  // 20 answers a second for 3 seconds
    now += 0.05;
    limiter.Update(false);
  }
  now += 0.05;
  limiter.Update(true);
  EXPECT_TRUE(limiter.Enabled());
  const double cut = limiter.FillRate();
  EXPECT_NEAR(cut, 0.7 * 20, 2);

  // The bucket holds at most about a second's worth: a burst beyond it waits
  // (here: fails, the context being done).
  int granted = 0;
  while (!limiter.Acquire(done) && granted < 100) ++granted;
  EXPECT_LE(granted, static_cast<int>(cut) + 1);
  // Time refills it.
  now += 1;
  EXPECT_FALSE(limiter.Acquire(done));

  for (int i = 0; i < 200; ++i) {  // 10 more seconds of successes
    now += 0.05;
    limiter.Update(false);
  }
  EXPECT_GT(limiter.FillRate(), cut);
}

TEST(AdaptiveRateLimiter, SharedPerServiceRegionAndScope) {
  int n = 0;
  auto http = std::make_shared<FakeHttpClient>([&](const HttpRequest&) {
    if (n++ == 0) return Answer(400, R"({"__type":"ThrottlingException","message":"slow"})");
    return Answer(200, "{}");
  });
  Config cfg = Base(http);
  cfg.Retry.Mode = RetryMode::kAdaptive;
  cfg.RateLimiters = std::make_shared<AdaptiveRateLimiters>();
  cfg.RateLimitScope = "222222222222";
  ASSERT_TRUE(NewAthenaClient(cfg)->ListWorkGroups(base::Context::Background(), {}));
  EXPECT_EQ(http->requests.size(), 2u);
  EXPECT_TRUE(cfg.RateLimiters->For("Athena", "eu-west-1", "222222222222")->Enabled());
  EXPECT_FALSE(cfg.RateLimiters->For("Athena", "eu-west-1", "333333333333")->Enabled());
  EXPECT_FALSE(cfg.RateLimiters->For("Athena", "us-east-1", "222222222222")->Enabled());
}

}  // namespace
}  // namespace platform::aws
