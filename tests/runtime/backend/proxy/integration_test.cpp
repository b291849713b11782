// Dials through real servers started on 127.0.0.1: a SOCKS5 server with user
// name authentication (danted) behind a TLS terminator that requires client
// certificates and TLS 1.3 (stunnel), in front of a small HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/transport/transport.h"
#include "runtime/backend/proxy/proxy.h"
#include "runtime/status/error_with_source.h"
#include "test_util.h"
#include "testing/fake_env.h"

namespace runtime::backend::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::SeriesCount;

// This name goes into the private password file and into the data source JSON. The two must agree,
// or the SOCKS login fails.
constexpr char kUser[] = "socksuser";
// The password is placed between single quotes in a shell command when it is hashed, so it must
// not contain one. Tests also search the captured log for it, which works only while it is a text
// that would not turn up there by chance.
constexpr char kPassword[] = "Pa55-w0rd-xyzzy";
constexpr char kBody[] = "hello through the tunnel\n";

// Finds a port by letting the kernel choose one. The socket is closed before returning so that a
// server can bind the number afterwards.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks bind for any free one. getsockname then
  // reads back the number that was chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tells whether something listens on the port by opening a plain TCP connection and closing it at
// once. No TLS or SOCKS exchange takes place, so it proves that the server is up, not that it is
// configured correctly.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that is missing or cannot be opened yields an empty string, so setup error messages can
// include logs that were never written.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A child in its own process group, ended with its group.
class Child {
 public:
  // The shell replaces itself with the command through exec, so pid_ names the server and not a
  // shell around it. Output and errors both go to the log file, which setup quotes when a port
  // stays closed.
  explicit Child(const std::string& command, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string redirected = "exec " + command + " >" + log.string() + " 2>&1";
      ::execl("/bin/sh", "sh", "-c", redirected.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The negative id signals the whole process group, so helpers started by the server end too.
  // Waiting afterwards reaps the child and means it has exited before its files are deleted. The
  // check on pid_ matters after a failed fork: with -1 the negation would address process 1.
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Runs one set of servers for the whole suite. The static members are filled once by
// SetUpTestSuite and then only read by the tests. A failed setup is kept as text, since SetUp has
// to report it again for each test.
class ProxyServers : public ::testing::Test {
 protected:
  // The order matters: the certificates and the password hash must exist before the configurations
  // that use them, the ports must be chosen before they are written into those files, and each
  // server starts after its own file is complete.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("nimbrel-proxy-it-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "www");
    WriteText(*dir_ / "www" / "hello.txt", kBody);
    // On failure no port is chosen and children_ stays null, which the teardown can delete without
    // effect.
    if (!MakeCertificates()) {
      setup_error_ =
          new std::string("making certificates failed: " + ReadText(*dir_ / "openssl.log"));
      return;
    }
    http_port_ = FreePort();
    danted_port_ = FreePort();
    stunnel_port_ = FreePort();
    // No server is given this port, so connecting to it through the proxy is refused. The denied
    // port has no server either, but the SOCKS rules block it before a connection is tried.
    closed_port_ = FreePort();
    denied_port_ = FreePort();

    children_ = new std::vector<std::unique_ptr<Child>>();
    children_->push_back(
        std::make_unique<Child>("/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory " +
                                    (*dir_ / "www").string() + " " + std::to_string(http_port_),
                                *dir_ / "http.log"));
    WriteDanted();
    children_->push_back(std::make_unique<Child>(DantedCommand(), *dir_ / "danted.out"));
    WriteStunnel();
    children_->push_back(std::make_unique<Child>(
        std::string(NIMBREL_STUNNEL) + " " + (*dir_ / "stunnel.conf").string(),
        *dir_ / "stunnel.out"));

    // Each port has its own 15 seconds, polled every 50 ms. Only the ports with a server are
    // waited for; the closed and denied ones would never open.
    for (int port : {http_port_, danted_port_, stunnel_port_}) {
      auto until = std::chrono::steady_clock::now() + 15s;
      while (!Accepts(port) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
      if (!Accepts(port)) {
        setup_error_ = new std::string("port " + std::to_string(port) +
                                       " never opened; danted: " + ReadText(*dir_ / "danted.out") +
                                       ReadText(*dir_ / "danted.log") +
                                       " stunnel: " + ReadText(*dir_ / "stunnel.out") +
                                       " http: " + ReadText(*dir_ / "http.log"));
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    // Deleting the vector runs the Child destructors, which stop the servers before the directory
    // with their configurations and logs is removed.
    delete children_;
    children_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test dials ports that were
    // never opened.
    if (setup_error_ != nullptr) GTEST_FAIL() << *setup_error_;
  }

  // Makes two unrelated authorities. The first signs the server and the client certificate, while
  // the second signs nothing and serves as the wrong root and the unknown client. The SOCKS user's
  // password hash is made in the same script.
  static bool MakeCertificates() {
    const std::string d = dir_->string();
    WriteText(*dir_ / "server.ext", "subjectAltName=DNS:proxy.test\n");
    WriteText(*dir_ / "client.ext", "extendedKeyUsage=clientAuth\n");
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // With set -e the first failing command ends the script. Without it the exit status would be
    // that of the last command, and a missing certificate would show up only later as a failed
    // handshake.
    std::string script =
        "set -e; cd " + d + "; " + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca; " + "openssl req -x509 " + key +
        " -keyout other-ca.key -out other-ca.crt -days 2 " + "-subj /CN=other-ca; " +
        "openssl req " + key + " -keyout server.key -out server.csr -subj /CN=proxy.test; " +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial " +
        "-out server.crt -days 2 -extfile server.ext; " + "openssl req " + key +
        " -keyout client.key -out client.csr -subj /CN=client; " +
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial " +
        "-out client.crt -days 2 -extfile client.ext; " + "openssl passwd -6 '" + kPassword +
        "' > user.hash";
    std::string command = "(" + script + ") >" + d + "/openssl.log 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // The SOCKS server checks user names against the system's password
  // database. It runs in a mount namespace of its own where a private
  // password file with the test user is bound over the real one, so the
  // machine's accounts are never touched.
  static void WriteDanted() {
    // The hash comes from a command's output and ends in a newline, which would split the account
    // line in two and make the entry unusable.
    std::string hash = ReadText(*dir_ / "user.hash");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // root and nobody are listed because the server configuration names them as its privileged and
    // unprivileged users, which must resolve inside the namespace too.
    WriteText(*dir_ / "passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                  std::string(kUser) + ":" + hash + ":4242:4242::/nonexistent:/usr/sbin/nologin\n");
    WriteText(*dir_ / "shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" +
                                    std::string(kUser) + ":" + hash + ":19000:0:99999:7:::\n");
    WriteText(*dir_ / "group", "root:x:0:\nnogroup:x:65534:\n");
    std::ostringstream conf;
    // Rules are matched from the top and the first match decides. The block for the denied port
    // must therefore stand before the general pass rule, which would otherwise let it through.
    // Only the connect command is allowed, and it needs a user name login.
    conf << "logoutput: " << (*dir_ / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << danted_port_ << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\n"
         << "socksmethod: username\n"
         << "user.privileged: root\n"
         << "user.unprivileged: nobody\n"
         << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
         << "socks block {\n  from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << denied_port_ << "\n}\n"
         << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
         << "  socksmethod: username\n}\n";
    WriteText(*dir_ / "danted.conf", conf.str());
  }

  static std::string DantedCommand() {
    const std::string d = dir_->string();
    // The steps are joined with && so that the server does not start if a bind mount fails; it
    // would otherwise check logins against the machine's real accounts. The final exec keeps the
    // process id that Child signals.
    std::string inner = "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
                        "/shadow /etc/shadow && mount --bind " + d + "/group /etc/group && exec " +
                        NIMBREL_DANTED + " -f " + d + "/danted.conf -N 1";
    // Mounting needs root rights. An ordinary user gets them inside a new user namespace that maps
    // the caller to root; a caller who is already root needs only the mount namespace. Private
    // propagation keeps the mounts from spreading outside.
    std::string ns = ::geteuid() == 0 ? "unshare --mount --propagation private"
                                      : "unshare --map-root-user --mount --propagation private";
    return ns + " /bin/sh -c '" + inner + "'";
  }

  static void WriteStunnel() {
    const std::string d = dir_->string();
    std::ostringstream conf;
    // Staying in the foreground keeps stunnel the process that Child started, so it can be stopped
    // and waited for. The two verify options make a client certificate mandatory and accept only
    // chains leading to ca.crt.
    conf << "foreground = yes\n"
         << "pid =\n"
         << "debug = 4\n"
         << "[socks]\n"
         << "accept = 127.0.0.1:" << stunnel_port_ << "\n"
         << "connect = 127.0.0.1:" << danted_port_ << "\n"
         << "cert = " << d << "/server.crt\n"
         << "key = " << d << "/server.key\n"
         << "CAfile = " << d << "/ca.crt\n"
         << "verifyChain = yes\n"
         << "requireCert = yes\n"
         << "sslVersionMin = TLSv1.3\n";
    WriteText(*dir_ / "stunnel.conf", conf.str());
  }

  // The host configuration of a TLS proxy with the test's certificates.
  static std::shared_ptr<const config::HalvernCfg> TLSHostCfg(const std::string& root_ca_file) {
    // The values are the PEM texts themselves, not file paths. The parameter changes only the root
    // used to check the proxy; the client certificate is always the one signed by ca.crt.
    return config::NewHalvernCfg({
        {std::string(config::kProxyEnabled), "true"},
        {std::string(config::kProxyAddress), "127.0.0.1:" + std::to_string(stunnel_port_)},
        {std::string(config::kProxyClientCertVal), ReadText(*dir_ / "client.crt")},
        {std::string(config::kProxyClientKeyVal), ReadText(*dir_ / "client.key")},
        {std::string(config::kProxyRootCACertVals), ReadText(*dir_ / root_ca_file)},
        {std::string(config::kProxyServerName), "proxy.test"},
    });
  }

  // Points at the SOCKS server directly and bypasses the TLS terminator, so no certificates are
  // needed.
  static std::shared_ptr<const config::HalvernCfg> InsecureHostCfg() {
    return config::NewHalvernCfg({
        {std::string(config::kProxyEnabled), "true"},
        {std::string(config::kProxyAddress), "127.0.0.1:" + std::to_string(danted_port_)},
        {std::string(config::kProxyAllowInsecure), "true"},
    });
  }

  // The name also becomes the datasource label of the metrics, so distinct names keep the counts
  // of different cases apart. The user name travels in the JSON, the password among the decrypted
  // secrets.
  static settings::DataSourceInstanceSettings DataSource(const std::string& name,
                                                         const std::string& password = kPassword) {
    return {.UID = "uid-" + name,
            .Type = "it-type",
            .Name = name,
            .JSONData = std::string(R"({"enableSecureSocksProxy": true, )") +
                        R"("secureSocksProxyUsername": ")" + kUser + R"("})",
            .DecryptedSecureJSONData = {{"secureSocksProxyPassword", password}}};
  }

  // Takes the full path from host configuration to dialer. Problems are recorded and end in a null
  // result, so callers must check for null before dialing.
  static std::shared_ptr<platform::http::transport::Dialer> DialerFor(
      std::shared_ptr<const config::HalvernCfg> cfg,
      const settings::DataSourceInstanceSettings& ds) {
    auto ctx = config::WithHalvernConfig(base::Context::Background(), std::move(cfg));
    auto client = ProxyClient(ctx, ds);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    // The check above does not stop the function, and the next line dereferences the client. The
    // fatal form cannot be used here because the function returns a value.
    if (!client) return nullptr;
    EXPECT_TRUE((*client)->SecureSocksProxyEnabled());
    auto dialer = (*client)->NewSecureSocksProxyContextDialer();
    EXPECT_TRUE(dialer.has_value()) << dialer.error().Message();
    return dialer ? *dialer : nullptr;
  }

  static std::string Target(int port) { return "127.0.0.1:" + std::to_string(port); }

  static inline fs::path* dir_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  static inline std::vector<std::unique_ptr<Child>>* children_ = nullptr;
  static inline int http_port_ = 0;
  static inline int danted_port_ = 0;
  static inline int stunnel_port_ = 0;
  static inline int closed_port_ = 0;
  static inline int denied_port_ = 0;
};

TEST_F(ProxyServers, RequestThroughTheTransport) {
  struct Case {
    std::string name;
    std::shared_ptr<const config::HalvernCfg> cfg;
  };
  const Case cases[] = {
      {"it-tls", TLSHostCfg("ca.crt")},
      {"it-insecure", InsecureHostCfg()},
  };
  for (const auto& c : cases) {
    auto ctx = config::WithHalvernConfig(base::Context::Background(), c.cfg);
    auto client = ProxyClient(ctx, DataSource(c.name));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    platform::http::transport::Transport transport;
    auto err = (*client)->ConfigureSecureSocksHTTPProxy(transport);
    ASSERT_FALSE(err) << err.Message();
    // The count is read before the request and compared afterwards, so runs repeated in one
    // process do not disturb it. Code "0" stands for a connection that the proxy granted.
    int before = SeriesCount("0", c.name, "it-type");
    // The name is resolved by the proxy, not here.
    auto [call_ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto response = transport.RoundTrip(
        call_ctx, {.url = "http://localhost:" + std::to_string(http_port_) + "/hello.txt"});
    cancel();
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().Message();
    EXPECT_EQ(response->status_code, 200) << c.name;
    // The body is compared after the context was cancelled, so the round trip has to hand it over
    // complete.
    EXPECT_EQ(response->body, kBody) << c.name;
    EXPECT_EQ(SeriesCount("0", c.name, "it-type"), before + 1) << c.name;

    // A refused target fails the request with the proxy's downstream error.
    auto refused =
        transport.RoundTrip(base::Context::Background(),
                            {.url = "http://127.0.0.1:" + std::to_string(closed_port_) + "/"});
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(status::HasErrorSource(refused.error(), status::SourceDownstream))
        << c.name << ": " << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
        << c.name << ": " << refused.error().Message();
  }
}

TEST_F(ProxyServers, RefusedAndDeniedTargets) {
  CapturedLog log;
  struct Case {
    std::string name;
    int port;
    std::string code;
    std::string text;
  };
  // The codes are the reply numbers of the SOCKS5 protocol: 5 when the target refuses, 2 when the
  // proxy's rules forbid it. Each must appear both as text in the error and as the code label of
  // the metric.
  const Case cases[] = {
      {"it-refused", closed_port_, "5", "connection refused"},
      {"it-denied", denied_port_, "2", "connection not allowed by ruleset"},
  };
  for (const auto& c : cases) {
    auto dialer = DialerFor(TLSHostCfg("ca.crt"), DataSource(c.name));
    ASSERT_NE(dialer, nullptr);
    int before = SeriesCount(c.code, c.name, "it-type");
    // The SOCKS exchange is part of the dial, so the proxy's refusal comes back from Dial itself
    // and not from a later read or write.
    auto conn = dialer->Dial("tcp", Target(c.port));
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_NE(conn.error().Message().find(c.text), std::string::npos)
        << c.name << ": " << conn.error().Message();
    EXPECT_TRUE(status::HasErrorSource(conn.error(), status::SourceDownstream)) << c.name;
    EXPECT_EQ(SeriesCount(c.code, c.name, "it-type"), before + 1) << c.name;
  }
  std::string text = log.Text();
  EXPECT_NE(text.find("received opErr from dialer"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  // The series carry the three labels in the exported text.
  EXPECT_NE(testing::MetricLines("halvern_secure_socks_requests_duration_bucket{code=\"5\","
                                 "datasource=\"it-refused\",datasource_type=\"it-type\",le="),
            "");
}

TEST_F(ProxyServers, WrongCredentialsFailClearly) {
  CapturedLog log;
  auto dialer = DialerFor(TLSHostCfg("ca.crt"), DataSource("it-badpass", "not-the-password"));
  ASSERT_NE(dialer, nullptr);
  // The metrics are the process's: count from what earlier runs left.
  int before = SeriesCount("socks_unknown_error", "it-badpass", "it-type");
  // The target is the running HTTP server, which the rules allow, so the password is the only
  // thing that can make this dial fail.
  auto conn = dialer->Dial("tcp", Target(http_port_));
  ASSERT_FALSE(conn.has_value());
  const std::string& message = conn.error().Message();
  EXPECT_NE(message.find("username/password authentication failed"), std::string::npos) << message;
  EXPECT_TRUE(status::HasErrorSource(conn.error(), status::SourceDownstream));
  EXPECT_EQ(message.find("not-the-password"), std::string::npos);
  EXPECT_EQ(log.Text().find("not-the-password"), std::string::npos);
  // Authentication comes before the connect request in SOCKS5, so there is no reply number to
  // count and the metric uses a word as its code.
  EXPECT_EQ(SeriesCount("socks_unknown_error", "it-badpass", "it-type"), before + 1);
}

TEST_F(ProxyServers, UntrustedProxyFailsTheHandshake) {
  CapturedLog log;
  struct Case {
    std::string name;
    std::string root_ca;
    std::string server_name;
  };
  // Each case breaks one check and keeps the other intact. The first offers a root that did not
  // sign the server certificate, with the right name; the second has the right root but a name the
  // certificate does not cover.
  const Case cases[] = {
      {"it-wrongca", "other-ca.crt", "proxy.test"},
      {"it-wrongname", "ca.crt", "elsewhere.test"},
  };
  for (const auto& c : cases) {
    // The map is the test's own value, so changing the server name leaves the configuration it
    // came from untouched.
    auto map = TLSHostCfg(c.root_ca)->Config();
    map[std::string(config::kProxyServerName)] = c.server_name;
    auto dialer = DialerFor(config::NewHalvernCfg(map), DataSource(c.name));
    ASSERT_NE(dialer, nullptr);
    auto conn = dialer->Dial("tcp", Target(http_port_));
    ASSERT_FALSE(conn.has_value()) << c.name;
    const std::string& message = conn.error().Message();
    EXPECT_NE(message.find("failed to verify certificate"), std::string::npos)
        << c.name << ": " << message;
    EXPECT_TRUE(status::HasErrorSource(conn.error(), status::SourceDownstream)) << c.name;
  }
  // Neither the errors nor the log show key material.
  std::string key_body = ReadText(*dir_ / "client.key").substr(28, 40);
  // The PEM opening line has 27 characters plus a newline, so offset 28 is where the encoded key
  // starts. Searching for 40 characters of it avoids matching on the header line, which is the
  // same for other keys.
  EXPECT_EQ(log.Text().find(key_body), std::string::npos);
}

TEST_F(ProxyServers, EnvironmentDefaults) {
  // Options without a host configuration take the proxy from the process
  // environment when a dialer is made.
  using testing_support::EnvOf;
  const std::string d = dir_->string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
  };
  // The insecure case names a client certificate that does not exist and must still connect, so
  // the file is not needed in that mode. The TLS case lists two roots separated by a space with
  // the right one second, so reading only the first would fail the handshake.
  const Case cases[] = {
      {"it-env-insecure",
       {{"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", Target(danted_port_)},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/nonexistent"}}},
      {"it-env-tls",
       {{"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", Target(stunnel_port_)},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", d + "/client.crt"},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", d + "/client.key"},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", d + "/other-ca.crt " + d + "/ca.crt"},
        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"}}},
  };
  for (const auto& c : cases) {
    auto opts = ProxyOptions(DataSource(c.name), nullptr);
    ASSERT_TRUE(opts.has_value() && *opts) << c.name;
    // The variables come from the case's map and not from the environment of the test process.
    auto client = NewClient(*opts, EnvOf(c.vars));
    // The client reports the proxy as disabled in both cases, even where the environment enables
    // it, and still makes a working dialer.
    EXPECT_FALSE(client->SecureSocksProxyEnabled()) << c.name;
    auto dialer = client->NewSecureSocksProxyContextDialer();
    ASSERT_TRUE(dialer.has_value()) << c.name << ": " << dialer.error().Message();
    auto conn = (*dialer)->Dial("tcp", Target(http_port_));
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Message();
    // A bare HTTP/1.0 request lets the server mark the end of the response by closing the
    // connection, which the loop below depends on.
    ASSERT_FALSE((*conn)->Write("GET /hello.txt HTTP/1.0\r\n\r\n")) << c.name;
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().Message();
      // Zero bytes means the peer has closed. One read may return just part of the response, so
      // the pieces are joined until then.
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.0 200")) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with(kBody)) << c.name;
  }
}

TEST_F(ProxyServers, UnknownClientCertificateIsRejected) {
  // A trusted proxy, but a client certificate from a CA it does not know: the
  // terminator ends the session and the dial fails instead of hanging.
  auto cfg = TLSHostCfg("ca.crt");
  auto map = cfg->Config();
  // Certificate and key are replaced together because they must form a pair. A mismatch could fail
  // on this side before the terminator ever judged the certificate.
  map[std::string(config::kProxyClientCertVal)] = ReadText(*dir_ / "other-ca.crt");
  map[std::string(config::kProxyClientKeyVal)] = ReadText(*dir_ / "other-ca.key");
  auto dialer = DialerFor(config::NewHalvernCfg(map), DataSource("it-nocert"));
  ASSERT_NE(dialer, nullptr);
  // In TLS 1.3 the client can finish its side of the handshake before the server has judged its
  // certificate. The rejection may then appear only when the SOCKS exchange reads, and that still
  // has to end in an error from Dial.
  auto conn = dialer->Dial("tcp", Target(http_port_));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(status::HasErrorSource(conn.error(), status::SourceDownstream));
}

}  // namespace
}  // namespace runtime::backend::proxy
