#include "runtime/backend/proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "runtime/backend/proxy/socks5.h"
#include "runtime/status/error_with_source.h"
#include "runtime/status/net_error.h"
#include "test_util.h"
#include "testing/fake_env.h"
#include "testing/loopback_listener.h"

namespace runtime::backend::proxy {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::SeriesCount;

using testing_support::EnvOf;

TEST(ProxyOptionsTest, Enabling) {
  struct Case {
    std::string json;
    bool enabled;
  };
  const Case cases[] = {
      {"", false},
      {"{}", false},
      {R"({"enableSecureSocksProxy": "true"})", false},
      {R"({"enableSecureSocksProxy": 1})", false},
      {R"({"enableSecureSocksProxy": false})", false},
      {R"({"enableSecureSocksProxy": true})", true},
  };
  for (const auto& c : cases) {
    auto opts = ProxyOptions({.JSONData = c.json}, nullptr);
    ASSERT_TRUE(opts.has_value()) << c.json;
    EXPECT_EQ(*opts != nullptr, c.enabled) << c.json;
  }
  EXPECT_FALSE(ProxyOptions({.JSONData = "{nope"}, nullptr).has_value());
}

TEST(ProxyOptionsTest, FieldsOfAnEnabledInstance) {
  auto cfg = std::make_shared<const config::ClientCfg>(config::ClientCfg{.ProxyAddress = "p:1"});
  settings::DataSourceInstanceSettings ds{
      .UID = "uid-7",
      .Type = "kind",
      .Name = "name",
      .JSONData = R"({"enableSecureSocksProxy": true, "timeout": 2.7, "keepAlive": "9"})",
      .DecryptedSecureJSONData = {{"secureSocksProxyPassword", "s3cret"}}};
  auto opts = ProxyOptions(ds, cfg);
  ASSERT_TRUE(opts.has_value() && *opts);
  const Options& o = **opts;
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.DatasourceName, "name");
  EXPECT_EQ(o.DatasourceType, "kind");
  ASSERT_TRUE(o.Auth.has_value());
  EXPECT_EQ(o.Auth->Username, "uid-7");  // no user name in the JSON: the UID
  EXPECT_EQ(o.Auth->Password, "s3cret");
  ASSERT_TRUE(o.Timeouts.has_value());
  EXPECT_EQ(o.Timeouts->Timeout, 2s);
  EXPECT_EQ(o.Timeouts->KeepAlive, 0s);
  EXPECT_EQ(o.ClientCfg, cfg);

  ds.JSONData = R"({"enableSecureSocksProxy": true, "secureSocksProxyUsername": "u"})";
  ds.DecryptedSecureJSONData.clear();
  auto named = ProxyOptions(ds, nullptr);
  ASSERT_TRUE(named.has_value() && *named);
  EXPECT_EQ((*named)->Auth->Username, "u");
  EXPECT_EQ((*named)->Auth->Password, "");
  EXPECT_EQ((*named)->Timeouts->Timeout, 30s);
  EXPECT_EQ((*named)->Timeouts->KeepAlive, 30s);

  ds.JSONData = R"({"enableSecureSocksProxy": true, "secureSocksProxyUsername": 3})";
  EXPECT_EQ((*ProxyOptions(ds, nullptr))->Auth->Username, "uid-7");
}

TEST(ProxyOptionsTest, FromContextUsesTheHostConfiguration) {
  settings::DataSourceInstanceSettings ds{.JSONData = R"({"enableSecureSocksProxy": true})"};
  auto ctx = config::WithHalvernConfig(
      base::Context::Background(),
      config::NewHalvernCfg({{std::string(config::kProxyEnabled), "true"},
                             {std::string(config::kProxyAddress), "127.0.0.1:9"},
                             {std::string(config::kProxyAllowInsecure), "true"}}));
  auto client = ProxyClient(ctx, ds);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->SecureSocksProxyEnabled());
  // Without the host's proxy the options exist but the proxy is not usable.
  auto off = ProxyClient(base::Context::Background(), ds);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE((*off)->SecureSocksProxyEnabled());
}

class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string name : {"cert", "key", "ca1", "ca2"}) fx_.Write(name, "pem of " + name);
  }
  std::string Path(const char* name) const { return fx_.Path(name); }

  std::map<std::string, std::string> FullEnv() const {
    return {{"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"},
            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", Path("cert")},
            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", Path("key")},
            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", Path("ca1") + " " + Path("ca2")},
            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.local"}};
  }

  testing_support::EnvFixture fx_;
};

TEST_F(EnvFiles, ClientCfgFromEnv) {
  auto cfg = ClientCfgFromEnv(EnvOf(FullEnv()));
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(*cfg, (config::ClientCfg{.ClientCertVal = "pem of cert",
                                     .ClientKeyVal = "pem of key",
                                     .RootCAsVals = {"pem of ca1", "pem of ca2"},
                                     .ProxyAddress = "proxy:1080",
                                     .ServerName = "proxy.local"}));

  auto with = [&](std::string key, std::optional<std::string> value) {
    auto env = FullEnv();
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
    return ClientCfgFromEnv(EnvOf(env));
  };
  // Every gap is silent: no configuration at all.
  EXPECT_EQ(with("HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "false"), nullptr);
  EXPECT_EQ(with("HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "yes"), nullptr);
  EXPECT_NE(with("HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "T"), nullptr);
  for (auto key : {"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
                   "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT",
                   "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY",
                   "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT",
                   "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME"}) {
    EXPECT_EQ(with(key, std::nullopt), nullptr) << key;
  }
  EXPECT_EQ(with("HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", Path("ca1") + " /nonexistent"),
            nullptr);
  EXPECT_EQ(with("HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/nonexistent"), nullptr);
}

TEST(ClientCfgFromEnvTest, InsecureReadsNoCertificates) {
  auto cfg = ClientCfgFromEnv(EnvOf({{"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "p:1"},
                                     {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "1"},
                                     {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/nope"}}));
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(*cfg, (config::ClientCfg{.ProxyAddress = "p:1", .AllowInsecure = true}));
}

TEST(ClientTest, DialerErrors) {
  auto enabled = [](std::shared_ptr<const config::ClientCfg> cfg) {
    auto o = std::make_shared<Options>();
    o->Enabled = true;
    o->ClientCfg = std::move(cfg);
    return std::shared_ptr<const Options>(o);
  };
  const std::string cert =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";  // not a parsable cert
  const std::string key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0a2V5\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name;
    std::shared_ptr<const Options> options;
    std::string want;
  };
  const Case cases[] = {
      {"no options", nullptr, "proxy not enabled"},
      {"no configuration anywhere", enabled(nullptr), "proxy not enabled"},
      {"no roots", enabled(std::make_shared<config::ClientCfg>()),
       "instantiating tls dialer: one or more root ca are required"},
      // What an unset root variable reads as: one empty path, which names no root.
      {"only empty root paths",
       enabled(std::make_shared<config::ClientCfg>(config::ClientCfg{.RootCAs = {""}})),
       "instantiating tls dialer: one or more root ca are required"},
      {"root value not a certificate",
       enabled(std::make_shared<config::ClientCfg>(config::ClientCfg{.RootCAsVals = {key}})),
       "instantiating tls dialer: root ca is invalid"},
      {"root value unparsable",
       enabled(std::make_shared<config::ClientCfg>(config::ClientCfg{.RootCAsVals = {cert}})),
       "instantiating tls dialer: failed to append CA certificate to pool"},
      {"root file missing",
       enabled(std::make_shared<config::ClientCfg>(
           config::ClientCfg{.RootCAs = {"/nonexistent/ca.pem"}})),
       "instantiating tls dialer: open /nonexistent/ca.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.options, EnvOf({}));
    auto dialer = client->NewSecureSocksProxyContextDialer();
    ASSERT_FALSE(dialer.has_value()) << c.name;
    EXPECT_EQ(dialer.error().Message(), c.want) << c.name;
  }
}

TEST(ClientTest, ConfigureTransport) {
  platform::http::transport::Transport own;
  // Not enabled: untouched, even the shared one.
  auto off = NewClient(nullptr, EnvOf({}));
  EXPECT_FALSE(off->ConfigureSecureSocksHTTPProxy(platform::http::transport::DefaultTransport()));
  EXPECT_FALSE(off->ConfigureSecureSocksHTTPProxy(own));
  EXPECT_EQ(own.DialContext(), nullptr);

  auto o = std::make_shared<Options>();
  o->Enabled = true;
  o->ClientCfg = std::make_shared<config::ClientCfg>(
      config::ClientCfg{.ProxyAddress = "127.0.0.1:1", .AllowInsecure = true});
  auto on = NewClient(o, EnvOf({}));
  auto err = on->ConfigureSecureSocksHTTPProxy(platform::http::transport::DefaultTransport());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("shared default transport"), std::string::npos);
  EXPECT_EQ(platform::http::transport::DefaultTransport().DialContext(), nullptr);
  EXPECT_FALSE(on->ConfigureSecureSocksHTTPProxy(own));
  EXPECT_NE(own.DialContext(), nullptr);
}

TEST(DialErrorCodeTest, Table) {
  auto op = [](std::string text) {
    return base::Error::WithPayload(status::NetOpError{.op = "socks connect"}, std::move(text));
  };
  struct Case {
    base::Error err;
    std::string code;
  };
  const Case cases[] = {
      {base::Error(), "0"},
      {op("x: general SOCKS server failure"), "1"},
      {op("x: connection not allowed by ruleset"), "2"},
      {op("x: network unreachable"), "3"},
      {op("x: host unreachable"), "4"},
      {op("x: connection refused"), "5"},
      {op("x: TTL expired"), "6"},
      {op("x: command not supported"), "7"},
      {op("x: address type not supported"), "8"},
      // "network unreachable" is tested before "host unreachable" and both
      // before the suffixes.
      {op("host unreachable, network unreachable: EOF"), "3"},
      {op("read: EOF"), "eof_error"},
      {op("read: unexpected EOF"), "eof_error"},
      {op("dial: i/o timeout"), "io_timeout_error"},
      {op("x: context canceled"), "context_canceled_error"},
      {op("dial: operation was canceled"), "context_canceled_error"},
      {op("x: unknown code: 9"), "9"},
      {op("unknown code: x then unknown code: 42 and unknown code: 7"), "42"},
      {op("x: something else"), "socks_unknown_error"},
      // Wrapped network errors still count as such.
      {base::Errorf("outer: %w", op("x: connection refused")), "5"},
      {base::Error::New("x: connection refused"), "dial_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DialErrorCode(c.err), c.code) << c.err.Message();
  }
}

// An inner dialer that fails with a fixed error.
class FailingDialer : public platform::http::transport::ContextDialer {
 public:
  explicit FailingDialer(base::Error err) : err_(std::move(err)) {}
  base::Result<std::unique_ptr<platform::http::transport::Conn>> DialContext(
      const base::Context&, std::string_view, std::string_view) override {
    ++calls;
    return base::Fail(err_);
  }
  int calls = 0;

 private:
  base::Error err_;
};

TEST(InstrumentedDialerTest, LabelsLogsAndDownstreamErrors) {
  CapturedLog log;
  auto op_err = base::Error::WithPayload(status::NetOpError{.op = "socks connect"},
                                         "socks connect tcp p:1->t:80: unknown code: 9");
  auto inner = std::make_shared<FailingDialer>(op_err);
  auto dialer = NewInstrumentedSocksDialer("ds-unit", "type-unit", inner);
  int before = SeriesCount("9", "ds-unit", "type-unit");
  auto conn = dialer->Dial("tcp", "t:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), op_err.Message());
  EXPECT_TRUE(status::HasErrorSource(conn.error(), status::SourceDownstream));
  EXPECT_TRUE(base::Is(conn.error(), op_err));
  EXPECT_EQ(SeriesCount("9", "ds-unit", "type-unit"), before + 1);
  std::string text = log.Text();
  EXPECT_NE(text.find("\"received opErr from dialer\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"code\":\"9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"addr\":\"t:80\""), std::string::npos) << text;

  auto plain = std::make_shared<FailingDialer>(base::Error::New("bad address"));
  auto other = NewInstrumentedSocksDialer("ds-unit", "type-unit", plain);
  int plain_before = SeriesCount("dial_error", "ds-unit", "type-unit");
  EXPECT_FALSE(other->Dial("tcp", "t:80").has_value());
  EXPECT_EQ(SeriesCount("dial_error", "ds-unit", "type-unit"), plain_before + 1);
  EXPECT_NE(log.Text().find("\"received err from dialer\""), std::string::npos);
}

TEST(InstrumentedDialerTest, DoneContextIsNotDialledOrMeasured) {
  CapturedLog log;
  auto inner = std::make_shared<FailingDialer>(base::Error::New("unused"));
  auto dialer = NewInstrumentedSocksDialer("ds-done", "type-done", inner);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto conn = dialer->DialContext(ctx, "tcp", "t:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), base::Canceled()));
  EXPECT_EQ(inner->calls, 0);
  EXPECT_EQ(testing::MetricLines("datasource=\"ds-done\""), "");
  EXPECT_NE(log.Text().find("context cancelled or deadline exceeded, returning context error"),
            std::string::npos);
}

// A scripted SOCKS5 server on 127.0.0.1 that serves one connection: it asks
// for user name authentication, records what it was sent and answers the
// CONNECT with `reply`.
class ScriptedSocksServer {
 public:
  explicit ScriptedSocksServer(uint8_t reply, bool accept_auth = true) {
    thread_ = std::thread([this, reply, accept_auth] { Serve(reply, accept_auth); });
  }
  ~ScriptedSocksServer() { Join(); }
  // Waits until the one connection is served; `received` is then complete.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return listener_.Address(); }
  // What the client sent, in order.
  std::string received;

 private:
  bool ReadN(int c, size_t n, std::string& into) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(c, buf.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    into += buf;
    return true;
  }
  void Serve(uint8_t reply, bool accept_auth) {
    int c = listener_.Accept();
    std::string in;
    auto send = [&](std::string bytes) { ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    if (ReadN(c, 2, in) && ReadN(c, static_cast<uint8_t>(in[1]), in)) {
      send(std::string("\x05\x02", 2));
      size_t at = in.size();
      if (ReadN(c, 2, in) && ReadN(c, static_cast<uint8_t>(in[at + 1]) + 1, in) &&
          ReadN(c, static_cast<uint8_t>(in.back()), in)) {
        send(std::string(accept_auth ? "\x01\x00" : "\x01\x01", 2));
        at = in.size();
        if (accept_auth && ReadN(c, 5, in)) {
          ReadN(c, static_cast<uint8_t>(in[at + 4]) + 1, in);  // domain and the first port byte
          ReadN(c, 1, in);
          std::string answer = std::string("\x05", 1) + static_cast<char>(reply) +
                               std::string("\x00\x01\x7f\x00\x00\x01\x00\x50", 8);
          send(answer);
        }
      }
    }
    received = in;
    ::close(c);
  }

  testing_support::LoopbackListener listener_;
  std::thread thread_;
};

std::shared_ptr<platform::http::transport::ContextDialer> SocksThrough(const std::string& proxy) {
  return std::make_shared<Socks5Dialer>("tcp", proxy,
                                        std::make_shared<platform::http::transport::TCPDialer>(),
                                        Socks5Auth{"user", "pw"}, 5s);
}

TEST(Socks5DialerTest, TargetsItCannotTakeAreLabelledLikeOtherFailures) {
  auto forward = std::make_shared<FailingDialer>(base::Error::New("unused"));
  Socks5Dialer dialer("tcp", "p:1", forward, std::nullopt, std::chrono::nanoseconds::zero());
  struct Case {
    std::string network, address, text;
  } cases[] = {
      {"udp", "t:80", "socks connect tcp p:1->t:80: network udp not implemented"},
      {"tcp", "t:99999", "socks connect tcp p:1->t:99999: address t:99999: invalid port"},
      {"tcp", "t:http", "socks connect tcp p:1->t:http: address t:http: invalid port"},
  };
  for (const auto& c : cases) {
    auto conn = dialer.DialContext(base::Context::Background(), c.network, c.address);
    ASSERT_FALSE(conn.has_value()) << c.address;
    EXPECT_EQ(conn.error().Message(), c.text);
    EXPECT_NE(base::As<status::NetOpError>(conn.error()), nullptr) << c.text;
    EXPECT_EQ(DialErrorCode(conn.error()), "socks_unknown_error") << c.text;
  }
  auto missing_port = dialer.DialContext(base::Context::Background(), "tcp", "t");
  ASSERT_FALSE(missing_port.has_value());
  EXPECT_EQ(DialErrorCode(missing_port.error()), "socks_unknown_error");
  EXPECT_EQ(forward->calls, 0);
}

TEST(Socks5DialerTest, Replies) {
  struct Case {
    uint8_t reply;
    std::string want_error;  // empty for success
  };
  const Case cases[] = {
      {0, ""},
      {2, "connection not allowed by ruleset"},
      {5, "connection refused"},
      {9, "unknown code: 9"},
  };
  for (const auto& c : cases) {
    ScriptedSocksServer server(c.reply);
    auto conn = SocksThrough(server.Address())->Dial("tcp", "example.test:80");
    server.Join();
    if (c.want_error.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
      continue;
    }
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(),
              "socks connect tcp " + server.Address() + "->example.test:80: " + c.want_error);
    EXPECT_NE(base::As<status::NetOpError>(conn.error()), nullptr);
  }
}

TEST(Socks5DialerTest, BytesOnTheWire) {
  ScriptedSocksServer server(0);
  auto conn = SocksThrough(server.Address())->Dial("tcp", "example.test:80");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  server.Join();
  // Methods "none" and "user name"; the RFC 1929 request; CONNECT to a name.
  const std::string want =
      std::string("\x05\x02\x00\x02", 4) + std::string("\x01\x04user\x02pw", 9) +
      std::string("\x05\x01\x00\x03\x0c", 5) + "example.test" + std::string("\x00\x50", 2);
  EXPECT_EQ(server.received, want);
}

TEST(Socks5DialerTest, SilentProxyTimesOutOrIsCancelled) {
  // A listener that never answers: connections complete in the kernel and the
  // proxy's reply never comes.
  testing_support::LoopbackListener silent(4);
  auto dialer = std::make_shared<Socks5Dialer>(
      "tcp", silent.Address(), std::make_shared<platform::http::transport::TCPDialer>(),
      std::nullopt, 200ms);
  auto timed_out = dialer->Dial("tcp", "example.test:80");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::HasSuffix(timed_out.error().Message(), "i/o timeout"))
      << timed_out.error().Message();
  ASSERT_NE(base::As<status::NetOpError>(timed_out.error()), nullptr);
  EXPECT_TRUE(base::As<status::NetOpError>(timed_out.error())->timeout);
  EXPECT_EQ(DialErrorCode(timed_out.error()), "io_timeout_error");

  // No handshake bound of its own: cancelling the call ends the wait.
  auto unbounded = std::make_shared<Socks5Dialer>(
      "tcp", silent.Address(), std::make_shared<platform::http::transport::TCPDialer>(),
      std::nullopt, 0s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = unbounded->DialContext(ctx, "tcp", "example.test:80");
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled())) << cancelled.error().Message();
  EXPECT_EQ(DialErrorCode(cancelled.error()), "context_canceled_error");
}

TEST(Socks5DialerTest, RejectedCredentialsDoNotLeakThePassword) {
  ScriptedSocksServer server(0, /*accept_auth=*/false);
  auto conn = SocksThrough(server.Address())->Dial("tcp", "example.test:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().Message().find("username/password authentication failed"),
            std::string::npos);
  EXPECT_EQ(conn.error().Message().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace runtime::backend::proxy
