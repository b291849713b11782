/*
 * Exercises AWS credential lookup at three levels: the refreshing cache over a counting provider,
 * the default chain over a fake environment, and the assume-role provider over an STS client.
 * Chain tests fill the variables of an EnvFixture, with config files, scripts or local HTTP
 * servers behind them, and then retrieve through a newly loaded config. The servers and the fake
 * client record what they receive, so tests check both the keys that come back and the requests
 * that went out. Several tests compare complete error messages, which fixes the order in which the
 * layers wrap each other's errors.
 */
#include "platform/aws/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "fake_http.h"
#include "platform/aws/config.h"
#include "platform/aws/credential_sources.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/sts.h"
#include "test_server.h"
#include "testing/fake_env.h"

namespace platform::aws {
namespace {

using testing::Recorded;
using testing::TestServer;
using testing_support::EnvFixture;

// ---- cache ----

class CountingProvider : public CredentialsProvider {
 public:
  // Atomic because the cache may call the provider from several threads at once, as when a
  // cancelled leader and a waiter both retrieve.
  std::atomic<int> calls{0};
  std::chrono::milliseconds delay{0};
  // Copied into the credentials as they are handed out; left unset, they carry no expiry.
  std::optional<WallClock::time_point> expires;
  bool fail = false;

  // The call number is taken before the sleep and the failure check, so cancelled and failed calls
  // count too. It also ends up in the key: if the first call fails, the second one returns AKID2.
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    int n = ++calls;
    if (delay.count() > 0) {
      // The sleep ends early with an error when the caller's context ends, which is how a
      // cancellation reaches the cache through this source.
      if (base::Error e = ctx.SleepFor(delay)) return base::Fail(e);
    }
    if (fail) return base::Fail(base::Error::New("source down"));
    return Credentials{
        .AccessKeyID = "AKID" + std::to_string(n), .SecretAccessKey = "secret", .Expires = expires};
  }
};

TEST(CredentialsCache, SingleFlightAcrossThreads) {
  auto source = std::make_shared<CountingProvider>();
  // Keeps the first retrieval running while the other threads arrive. A thread that comes later
  // finds the cached result, so one call and eight times AKID1 hold in either order.
  source->delay = std::chrono::milliseconds(50);
  CredentialsCache cache(source);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto c = cache.Retrieve(base::Context::Background());
      if (c && c->AccessKeyID == "AKID1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(ok, 8);
}

TEST(CredentialsCache, RefreshesBeforeExpiry) {
  auto source = std::make_shared<CountingProvider>();
  WallClock::time_point now = WallClock::from_time_t(1700000000);
  source->expires = now + std::chrono::minutes(15);
  // The clock lambda reads the local variable by reference, so adding to `now` moves the cache's
  // time without any sleeping. With expiry at 15 minutes and a 60 second window, a refresh is due
  // from minute 14.
  CredentialsCache cache(source,
                         {.ExpiryWindow = std::chrono::seconds(60), .Now = [&] { return now; }});
  ASSERT_EQ(cache.Retrieve(base::Context::Background())->AccessKeyID, "AKID1");
  now += std::chrono::minutes(13);
  // At minute 13 two minutes remain, more than the window, so the first key is still served.
  EXPECT_EQ(cache.Retrieve(base::Context::Background())->AccessKeyID, "AKID1");
  now += std::chrono::seconds(61);  // within the window before expiry
  // The clock now stands at 14:01 with 59 seconds left on the first key. The source gets a later
  // expiry before the retrieval, so the second set is valid for another 15 minutes.
  source->expires = now + std::chrono::minutes(15);
  EXPECT_EQ(cache.Retrieve(base::Context::Background())->AccessKeyID, "AKID2");
  EXPECT_EQ(source->calls, 2);
}

TEST(CredentialsCache, FailureIsWrappedAndNotCached) {
  auto source = std::make_shared<CountingProvider>();
  source->fail = true;
  CredentialsCache cache(source);
  auto c = cache.Retrieve(base::Context::Background());
  ASSERT_FALSE(c);
  // The cache puts its own prefix before the source's message; the chain tests below expect the
  // same prefix.
  EXPECT_EQ(c.error().Message(), "failed to refresh cached credentials, source down");
  source->fail = false;
  EXPECT_TRUE(cache.Retrieve(base::Context::Background()));
  // The second call proves that the failure was not stored: the retry went back to the source.
  EXPECT_EQ(source->calls, 2);
}

// A caller that gives up must not leave the others with its cancellation:
// a waiter with a live context retrieves by itself.
TEST(CredentialsCache, CancelledLeaderDoesNotFailWaiters) {
  auto source = std::make_shared<CountingProvider>();
  // Must outlast both pauses below. The leader starts at about 0 ms, the waiter joins at about 30
  // ms and the cancellation comes at about 60 ms, all inside the 200 ms retrieval.
  source->delay = std::chrono::milliseconds(200);
  CredentialsCache cache(source);
  auto [leader_ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread leader([&, ctx = leader_ctx] {
    auto c = cache.Retrieve(ctx);
    EXPECT_FALSE(c);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread waiter([&] {
    auto c = cache.Retrieve(base::Context::Background());
    // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
    // on a successful result. The same pattern is used throughout these tests.
    EXPECT_TRUE(c) << c.error().Message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cancel();
  leader.join();
  waiter.join();
  // One call is the leader's cancelled one, the other the waiter's own.
  EXPECT_EQ(source->calls, 2);
}

TEST(CredentialsCache, WaiterHonoursItsOwnContext) {
  auto source = std::make_shared<CountingProvider>();
  // Far longer than the waiter's 50 ms limit and the 500 ms bound below, so a waiter that ignored
  // its own context would be caught.
  source->delay = std::chrono::milliseconds(2000);
  CredentialsCache cache(source);
  std::thread leader([&] { (void)cache.Retrieve(base::Context::Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto c = cache.Retrieve(ctx);
  EXPECT_FALSE(c);
  // The wait should end at about 50 ms; the rest of the bound is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The leader uses the cache by reference and has to finish before the cache goes out of scope,
  // so this test runs for the full two seconds.
  leader.join();
  cancel();
}

// ---- sources through the default chain ----

base::Result<Credentials> Resolve(EnvFixture& fx) {
  // The config is loaded anew on each call, which lets a test change variables and resolve again
  // with the same fixture.
  auto cfg = LoadDefaultConfig({.Env = fx.Env()});
  if (!cfg) return base::Fail(cfg.error());
  return cfg->Credentials->Retrieve(base::Context::Background());
}

// Finds a field in a form-encoded body and returns its value still percent-encoded, so expected
// values must be written encoded. The match includes the equals sign, so "Role" does not match
// "RoleArn=x". A field that is absent gives the same empty string as one with no value.
std::string FormValue(const std::string& body, const std::string& key) {
  for (const auto& item : base::Split(body, '&')) {
    if (item.starts_with(key + "=")) return item.substr(key.size() + 1);
  }
  return "";
}

// Builds a successful STS reply for the operation `op`, whose name forms the enclosing elements.
// Only the access key varies; the secret and token are fixed, and the 2099 expiry keeps the result
// from falling due for refresh during a test.
std::string StsAnswer(const std::string& op, const std::string& key) {
  return "<" + op + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + op +
         "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>roleSecret</SecretAccessKey><SessionToken>roleToken"
         "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
         "<AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn><AssumedRoleId>AROA:s"
         "</AssumedRoleId></AssumedRoleUser></" +
         op + "Result><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></" + op +
         "Response>";
}

TEST(CredentialsChain, EnvironmentKeysComeFirst) {
  EnvFixture fx;
  // A profile with usable keys is present as well, so the test shows precedence and not merely
  // that the variables are read.
  fx.vars["AWS_CONFIG_FILE"] =
      fx.Write("cfg", "[default]\naws_access_key_id = PROFILE\naws_secret_access_key = P\n");
  fx.vars["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  fx.vars["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
  fx.vars["AWS_SESSION_TOKEN"] = "ENVTOKEN";
  auto c = Resolve(fx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "ENVKEY");
  EXPECT_EQ(c->SecretAccessKey, "ENVSECRET");
  EXPECT_EQ(c->SessionToken, "ENVTOKEN");
}

TEST(CredentialsChain, ProfileStaticKeysCredentialsFileWins) {
  EnvFixture fx;
  fx.vars["AWS_CONFIG_FILE"] =
      fx.Write("cfg", "[profile p]\naws_access_key_id = FROMCONFIG\naws_secret_access_key = S1\n");
  // The same profile is headed "[profile p]" in the config file but "[p]" in the credentials file.
  // The token exists only here, so finding it shows that the session token came from this file
  // too.
  fx.vars["AWS_SHARED_CREDENTIALS_FILE"] = fx.Write(
      "creds",
      "[p]\naws_access_key_id = FROMCREDS\naws_secret_access_key = S2\naws_session_token = T\n");
  fx.vars["AWS_PROFILE"] = "p";
  auto c = Resolve(fx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "FROMCREDS");
  EXPECT_EQ(c->SessionToken, "T");
}

TEST(CredentialsChain, ProfileRoleWithSourceProfile) {
  TestServer sts([](const Recorded& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(StsAnswer("AssumeRole", "ROLEKEY"), "text/xml");
    (void)req;
  });
  EnvFixture fx;
  // The "base" profile supplies the keys that sign the AssumeRole call, while "dev" supplies the
  // role, external ID and region. The request checks below tell the two apart.
  fx.vars["AWS_CONFIG_FILE"] = fx.Write(
      "cfg",
      "[profile base]\naws_access_key_id = BASEKEY\naws_secret_access_key = BASESECRET\n"
      "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/Dev\nsource_profile = base\n"
      "external_id = ext-1\nregion = eu-west-2\n");
  fx.vars["AWS_PROFILE"] = "dev";
  // The service-specific endpoint variable sends the STS call to the local server.
  fx.vars["AWS_ENDPOINT_URL_STS"] = sts.URL();
  auto c = Resolve(fx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "ROLEKEY");
  EXPECT_EQ(c->SessionToken, "roleToken");
  ASSERT_EQ(sts.Requests().size(), 1u);
  const Recorded req = sts.Requests()[0];
  EXPECT_EQ(FormValue(req.body, "Action"), "AssumeRole");
  // Compared in encoded form: each ":" of the ARN is sent as %3A and the "/" as %2F.
  EXPECT_EQ(FormValue(req.body, "RoleArn"), "arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FDev");
  EXPECT_EQ(FormValue(req.body, "ExternalId"), "ext-1");
  // The profile sets no duration, so this is the default that gets sent.
  EXPECT_EQ(FormValue(req.body, "DurationSeconds"), "900");
  // Only the prefix is checked, because the rest varies here; the AssumeRoleProvider test pins it
  // with a fixed clock.
  EXPECT_TRUE(FormValue(req.body, "RoleSessionName").starts_with("nimbrel-aws-sdk-"));
  // The signature's credential scope names the signing key and region: the key comes from the
  // source profile, the region from the role's profile.
  EXPECT_TRUE(req.Header("Authorization").find("Credential=BASEKEY/") != std::string::npos);
  EXPECT_TRUE(req.Header("Authorization").find("/eu-west-2/sts/aws4_request") != std::string::npos);
}

TEST(CredentialsChain, CredentialProcess) {
  EnvFixture fx;
  std::string script = fx.Write(
      "proc.sh",
      "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", \"SecretAccessKey\": "
      "\"PROCSECRET\", \"SessionToken\": \"PT\", \"Expiration\": \"2099-01-01T00:00:00Z\"}'\n");
  // The script is named by its bare path in the config, so it needs the execute bit to run.
  chmod(script.c_str(), 0700);
  // Writes only to standard error and exits with 3. The expected message below carries the status
  // but not the "oops" text.
  std::string failing = fx.Write("fail.sh", "#!/bin/sh\necho oops >&2\nexit 3\n");
  chmod(failing.c_str(), 0700);
  fx.vars["AWS_CONFIG_FILE"] =
      fx.Write("cfg", "[default]\ncredential_process = " + script +
                          "\n[profile bad]\ncredential_process = " + failing + "\n");
  auto c = Resolve(fx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "PROCKEY");
  EXPECT_EQ(c->SessionToken, "PT");
  ASSERT_TRUE(c->Expires);

  fx.vars["AWS_PROFILE"] = "bad";
  auto bad = Resolve(fx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to refresh cached credentials, credential process failed, process exited with "
            "status 3");
}

TEST(CredentialsChain, CredentialProcessThatClosesItsOutputAndStaysIsEnded) {
  EnvFixture fx;
  // Starts empty, so a read before the script has written gives 0. The script stores its shell's
  // pid with `$$`, and `exec sleep` keeps that pid, so the file names the process that stays
  // alive.
  std::string pid_file = fx.Write("pid", "");
  // Closes its standard output, then lives on.
  std::string script =
      fx.Write("stay.sh", "#!/bin/sh\necho $$ > " + pid_file + "\nexec >&-\nexec sleep 600\n");
  chmod(script.c_str(), 0700);
  auto read_pid = [&] {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  struct Case {
    std::string name;
    bool cancel;
    std::string error;
  } cases[] = {
      {"time-out", false, "credential process failed, process timed out"},
      {"cancelled", true, "credential process failed, context canceled"},
  };
  for (const auto& c : cases) {
    // In the cancelled case the ten minute limit cannot be what ends the call; in the other case
    // 200 ms passes long before the 600 second sleep does.
    auto provider = NewProcessCredentialsProvider(
        script,
        {.Timeout = c.cancel ? std::chrono::milliseconds(600000) : std::chrono::milliseconds(200)});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) {
      // Waits for a pid to appear before cancelling, so the cancellation strikes a running script
      // and not one that has yet to start.
      canceller = std::thread([&, cancel = cancel] {
        while (read_pid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel();
      });
    }
    auto got = provider->Retrieve(ctx);
    // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread ends the whole program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got) << c.name;
    // The provider is called directly, without a cache, so the refresh prefix seen in the other
    // tests is absent.
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // The process was killed. When the shell ran it as a child of its own,
    // it dies a moment after the shell and is left to init to reap, so a
    // zombie counts as ended.
    pid_t pid = read_pid();
    ASSERT_GT(pid, 0) << c.name;
    // A stat file that cannot be read counts as ended, since the entry vanishes once the process
    // is reaped.
    auto ended = [pid] {
      std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
      std::string stat_line;
      if (!std::getline(stat_file, stat_line)) return true;
      // The command name stands in parentheses and may itself contain one, so the search runs from
      // the end. In "42 (sleep) Z 1" the match is at index 9 and the state letter at index 11.
      size_t paren = stat_line.rfind(") ");
      return paren != std::string::npos && stat_line[paren + 2] == 'Z';
    };
    // Polls for up to 10 seconds, 1000 times 10 ms, and stops as soon as the process has ended.
    for (int i = 0; i < 1000 && !ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended()) << c.name;
    // Empties the file for the next case. Otherwise the canceller would read the previous script's
    // pid and cancel before the new script had started.
    std::ofstream(pid_file, std::ios::trunc);
  }
}

TEST(CredentialsChain, WebIdentityFromEnvironment) {
  TestServer sts([](const Recorded&, httplib::Response& res) {
    res.status = 200;
    res.set_content(StsAnswer("AssumeRoleWithWebIdentity", "WEBKEY"), "text/xml");
  });
  EnvFixture fx;
  // The file ends in a newline but the token expected in the request does not, so the provider has
  // to trim it.
  fx.vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = fx.Write("token", "eyJhbGciOi.token.sig\n");
  fx.vars["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/pod";
  fx.vars["AWS_ROLE_SESSION_NAME"] = "pod-session";
  fx.vars["AWS_REGION"] = "us-east-2";
  // The general endpoint variable is used here, where the role test above uses the one for STS
  // alone.
  fx.vars["AWS_ENDPOINT_URL"] = sts.URL();
  auto c = Resolve(fx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "WEBKEY");
  ASSERT_EQ(sts.Requests().size(), 1u);
  const Recorded req = sts.Requests()[0];
  EXPECT_EQ(FormValue(req.body, "Action"), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(FormValue(req.body, "WebIdentityToken"), "eyJhbGciOi.token.sig");
  EXPECT_EQ(FormValue(req.body, "RoleSessionName"), "pod-session");
  // The request goes unsigned: the token itself proves the identity, and there are no keys yet to
  // sign with.
  EXPECT_EQ(req.Header("Authorization"), "");
}

TEST(CredentialsChain, ContainerFullUriWithTokenFile) {
  TestServer agent([](const Recorded& req, httplib::Response& res) {
    // The header must equal the file's content without its newline. "Bearer " is part of the file,
    // so nothing may be added in front of it.
    if (req.path != "/creds" || req.Header("Authorization") != "Bearer tok-123") {
      res.status = 401;
      res.set_content(R"({"code":"Unauthorized","message":"bad token"})", "application/json");
      return;
    }
    res.status = 200;
    res.set_content(R"({"AccessKeyId":"CKEY","SecretAccessKey":"CS","Token":"CT",)"
                    R"("Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  EnvFixture fx;
  fx.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = agent.URL() + "/creds";
  fx.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = fx.Write("ctoken", "Bearer tok-123\n");
  // Set together with the file to show that the file wins; sending this value would get a 401.
  fx.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "ignored-when-file-set";
  auto c = Resolve(fx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "CKEY");
  EXPECT_EQ(c->SessionToken, "CT");

  // With the file variable gone the plain variable is used, and its wrong value brings out the 401
  // text built from the JSON code and message.
  fx.vars.erase("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  fx.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "wrong";
  auto bad = Resolve(fx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to refresh cached credentials, failed to load credentials, container "
            "credentials endpoint answered with status 401, Unauthorized: bad token");
}

TEST(CredentialsChain, ContainerRelativeUriGoesToTheAgentAddress) {
  // The agent address is fixed, so a local test server cannot stand in for it; a fake client
  // answers and records the request.
  auto http = std::make_shared<testing::FakeHttpClient>([](const HttpRequest&) {
    return base::Result<HttpResponse>(
        testing::Answer(200, R"({"AccessKeyId":"ECSKEY","SecretAccessKey":"S","Token":"T",)"
                             R"("Expiration":"2099-01-01T00:00:00Z"})"));
  });
  EnvFixture fx;
  fx.vars["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/abc";
  // Both URI variables are set to show that the relative one takes precedence.
  fx.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1:1/ignored";
  fx.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "tok";
  auto cfg = LoadDefaultConfig({.Env = fx.Env(), .HTTPClient = http});
  ASSERT_TRUE(cfg);
  auto c = cfg->Credentials->Retrieve(base::Context());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "ECSKEY");
  ASSERT_EQ(http->requests.size(), 1u);
  // The relative path is appended to the agent's fixed address, and the token is sent exactly as
  // given.
  EXPECT_EQ(http->requests[0].url, "http://169.254.170.2/v2/credentials/abc");
  EXPECT_EQ(testing::FakeHttpClient::Header(http->requests[0], "Authorization"), "tok");
}

TEST(CredentialsChain, ContainerEndpointRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_error;
  };
  // The two entries are refused for different reasons: the first has an accepted scheme but a host
  // that plain http may not reach, the second a loopback host but an unsupported scheme.
  const Case cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}},
       "failed to refresh cached credentials, failed to load credentials, unsupported container "
       "credentials endpoint \"http://example.com/creds\": plain http is allowed only for the "
       "loopback and container agent addresses"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "ftp://127.0.0.1/x"}},
       "failed to refresh cached credentials, failed to load credentials, invalid container "
       "credentials endpoint \"ftp://127.0.0.1/x\""},
  };
  for (const auto& c : cases) {
    EnvFixture fx;
    for (const auto& [k, v] : c.env) fx.vars[k] = v;
    auto got = Resolve(fx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want_error);
  }
}

TEST(CredentialsChain, PlainHttpContainerEndpointOnlyOnLoopbackOrAgentAddresses) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080/creds", true},
      {"http://127.201.3.4/creds", true},
      {"http://localhost/creds", true},
      {"http://[::1]:80/creds", true},
      {"http://[0:0:0:0:0:0:0:1]/creds", true},
      {"http://169.254.170.2/creds", true},
      {"http://169.254.170.23/creds", true},
      {"http://[fd00:ec2::23]/creds", true},
      {"http://user@127.0.0.1/creds", true},
      // Names that only look like loopback addresses.
      {"http://127.attacker.example/creds", false},
      {"http://127.0.0.1.attacker.example/creds", false},
      {"http://127.0.0.1@attacker.example/creds", false},
      {"http://localhost.attacker.example/creds", false},
      {"http://128.0.0.1/creds", false},
      {"http://[::2]/creds", false},
      {"http://[fd00:ec2::24]/creds", false},
      {"http://169.254.170.3/creds", false},
  };
  for (const auto& c : cases) {
    // Answers success whatever the URL, so only the endpoint check can make a case fail, and the
    // request count shows whether anything was sent.
    auto http = std::make_shared<testing::FakeHttpClient>([](const HttpRequest&) {
      return base::Result<HttpResponse>(
          testing::Answer(200, R"({"AccessKeyId":"K","SecretAccessKey":"S","Token":"T",)"
                               R"("Expiration":"2099-01-01T00:00:00Z"})"));
    });
    EnvFixture fx;
    fx.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = c.url;
    fx.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "secret-token";
    auto cfg = LoadDefaultConfig({.Env = fx.Env(), .HTTPClient = http});
    ASSERT_TRUE(cfg);
    auto got = cfg->Credentials->Retrieve(base::Context());
    EXPECT_EQ(got.has_value(), c.allowed) << c.url;
    // A refused endpoint never sees the token.
    EXPECT_EQ(http->requests.size(), c.allowed ? 1u : 0u) << c.url;
    // The EXPECT above does not stop the test, so the result is checked again before error() is
    // read.
    if (!c.allowed && !got) {
      EXPECT_NE(got.error().Message().find("plain http is allowed only"), std::string::npos)
          << got.error().Message();
    }
  }
}

// Plays the EC2 metadata service: a PUT hands out a token, one GET lists the role name and a
// second GET returns that role's keys. With `v2` false the token request is refused with 403 and
// the GETs are answered without a token; with `v2` true a GET lacking the token gets 401. Paths
// are compared exactly, so a badly joined URL ends in 404.
class ImdsServer {
 public:
  explicit ImdsServer(bool v2 = true)
      : server_([this, v2](const Recorded& req, httplib::Response& res) {
          if (req.method == "PUT" && req.path == "/latest/api/token") {
            if (!v2) {
              res.status = 403;
              return;
            }
            // The client must ask for a lifetime of 21600 seconds, which is six hours; another
            // value is refused.
            if (req.Header("X-aws-ec2-metadata-token-ttl-seconds") != "21600") {
              res.status = 400;
              return;
            }
            res.status = 200;
            res.set_content("imds-token", "text/plain");
            return;
          }
          if (v2 && req.Header("X-aws-ec2-metadata-token") != "imds-token") {
            res.status = 401;
            return;
          }
          if (req.path == "/latest/meta-data/iam/security-credentials/") {
            res.status = 200;
            // The newline has to be trimmed by the client, since the name becomes the last part of
            // the next path.
            res.set_content("ec2-role\n", "text/plain");
          } else if (req.path == "/latest/meta-data/iam/security-credentials/ec2-role") {
            res.status = 200;
            res.set_content(
                R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"IMDSKEY",)"
                R"("SecretAccessKey":"IS","Token":"IT","Expiration":"2099-01-01T00:00:00Z"})",
                "application/json");
          } else {
            res.status = 404;
          }
        }) {}
  TestServer& server() { return server_; }

 private:
  TestServer server_;
};

TEST(CredentialsChain, InstanceMetadataV2AndV1) {
  for (bool v2 : {true, false}) {
    SCOPED_TRACE(v2 ? "IMDSv2" : "IMDSv1");
    ImdsServer imds(v2);
    EnvFixture fx;
    // The added slash checks that an endpoint ending in one still yields the exact paths the
    // server expects.
    fx.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.server().URL() + "/";
    auto c = Resolve(fx);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->AccessKeyID, "IMDSKEY");
    EXPECT_EQ(c->SessionToken, "IT");
    // Token, role list and role keys make three. In the second mode the refused token request
    // still counts, and the lookup goes on without a token.
    EXPECT_EQ(imds.server().Requests().size(), 3u);
  }
}

TEST(CredentialsChain, InstanceMetadataDisabled) {
  ImdsServer imds;
  EnvFixture fx;
  fx.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.server().URL();
  fx.vars["AWS_EC2_METADATA_DISABLED"] = "true";
  auto c = Resolve(fx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "failed to refresh cached credentials, no credentials found: EC2 instance metadata is "
            "disabled by AWS_EC2_METADATA_DISABLED");
  // Not even the token request is sent when the service is disabled.
  EXPECT_TRUE(imds.server().Requests().empty());
}

// Member-account clients: an assume-role provider over an STS client in the
// requested region, wrapped in a cache, as discovery builds them.
TEST(AssumeRoleProvider, FieldsAndCaching) {
  TestServer sts([](const Recorded&, httplib::Response& res) {
    res.status = 200;
    res.set_content(StsAnswer("AssumeRole", "MEMBERKEY"), "text/xml");
  });
  Config cfg;
  cfg.Region = "us-gov-east-1";
  cfg.BaseEndpoint = sts.URL();
  cfg.Credentials = NewStaticCredentialsProvider("DEFAULTKEY", "defaultSecret");
  // The odd 123 nanoseconds show up in the session name below: 1700000000 seconds and 123 ns
  // become 1700000000000000123.
  WallClock::time_point now = WallClock::from_time_t(1700000000) + std::chrono::nanoseconds(123);
  // Only the provider gets the fixed clock; the cache is built without one, and the 2099 expiry
  // keeps its entry fresh.
  auto cache = NewCredentialsCache(NewAssumeRoleProvider(
      NewSTSClient(cfg), "arn:aws:iam::210987654321:role/OrgRole", {.Now = [&] { return now; }}));
  for (int i = 0; i < 3; ++i) {
    auto c = cache->Retrieve(base::Context::Background());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->AccessKeyID, "MEMBERKEY");
  }
  // Three retrievals cause one STS request; the other two are served from the cache.
  ASSERT_EQ(sts.Requests().size(), 1u);
  const std::string body = sts.Requests()[0].body;
  // Compares the entire body, so the order of the fields is fixed too, and no ExternalId field
  // appears when none was given.
  EXPECT_EQ(body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A210987654321%3Arole"
            "%2FOrgRole&RoleSessionName=nimbrel-aws-sdk-1700000000000000123&DurationSeconds=900");
  // The endpoint is overridden, but the signing region still comes from the config.
  EXPECT_NE(sts.Requests()[0].Header("Authorization").find("/us-gov-east-1/sts/aws4_request"),
            std::string::npos);
}

TEST(AssumeRoleProvider, DeniedRoleNestsTheSTSError) {
  // One server plays both STS and the workspace service. Anything other than AssumeRole gets a
  // 200, so an operation sent despite the failure would show up as a second request.
  TestServer server([](const Recorded& req, httplib::Response& res) {
    if (FormValue(req.body, "Action") == "AssumeRole") {
      res.status = 403;
      res.set_content(
          "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not "
          "authorized to perform: sts:AssumeRole</Message></Error><RequestId>sts-req</RequestId>"
          "</ErrorResponse>",
          "text/xml");
      return;
    }
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = server.URL();
  cfg.Credentials = NewStaticCredentialsProvider("DEFAULTKEY", "defaultSecret");
  // The copy keeps the region and endpoint and replaces only the credentials. The STS client is
  // built from `cfg`, so it signs with the static keys and not with the role it is trying to
  // obtain.
  Config member = cfg;
  member.Credentials =
      NewCredentialsCache(NewAssumeRoleProvider(NewSTSClient(cfg), "arn:aws:iam::2:role/R"));
  auto r = NewPrometheusClient(member)->ListWorkspaces(base::Context::Background(), {});
  ASSERT_FALSE(r);
  // Reads from the outside in: the operation, the identity step, the cache, the STS call and
  // finally the service's own error.
  EXPECT_EQ(r.error().Message(),
            "operation error amp: ListWorkspaces, get identity: get credentials: failed to refresh "
            "cached credentials, operation error STS: AssumeRole, https response error StatusCode: "
            "403, RequestID: sts-req, api error AccessDenied: not authorized to perform: "
            "sts:AssumeRole");
  // Only the STS call went out: an AssumeRole failure is not retried and the
  // operation itself is never sent unsigned.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace platform::aws
