// The pieces of the process handshake that can be checked without a host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/yamux/errors.h"
#include "platform/yamux/session.h"
#include "runtime/backend/grpcplugin/handshake/auto_mtls.h"
#include "runtime/backend/grpcplugin/handshake/plugin_socket.h"
#include "runtime/backend/grpcplugin/handshake/serve.h"
#include "runtime/backend/grpcplugin/servers.h"
#include "testing/fake_env.h"

namespace runtime::backend::grpcplugin::handshake {
namespace {

TEST(HandshakeTest, VersionNegotiationAlwaysGivesTwo) {
  struct Case {
    std::string host, diagnostics;
  } cases[] = {
      {"", ""},
      {"2", ""},
      {"1", ""},
      {"1,2", ""},
      {"x,2", "server sent invalid plugin version \"x\""},
      {"1,,3", "server sent invalid plugin version \"\""},
      {" 2", "server sent invalid plugin version \" 2\""},
      // A decimal integer may carry a sign and must fit 64 bits.
      {"+2", ""},
      {"-1,+1000", ""},
      {"9223372036854775807", ""},
      {"9223372036854775808", "server sent invalid plugin version \"9223372036854775808\""},
      {"+", "server sent invalid plugin version \"+\""},
      {"+-2", "server sent invalid plugin version \"+-2\""},
      {"2 ", "server sent invalid plugin version \"2 \""},
      {"0x2", "server sent invalid plugin version \"0x2\""},
      {"2,abc,x",
       "server sent invalid plugin version \"abc\"server sent invalid plugin version \"x\""},
  };
  for (const auto& c : cases) {
    std::string diagnostics;
    EXPECT_EQ(NegotiateVersion(c.host, &diagnostics), 2) << c.host;
    EXPECT_EQ(diagnostics, c.diagnostics) << c.host;
  }
}

TEST(HandshakeTest, AnnouncementLine) {
  EXPECT_EQ(AnnouncementLine(2, "unix", "/tmp/plugin42", "", false),
            "1|2|unix|/tmp/plugin42|grpc|\n");
  EXPECT_EQ(AnnouncementLine(2, "unix", "/tmp/plugin42", "QUJD", true),
            "1|2|unix|/tmp/plugin42|grpc|QUJD|true\n");
}

TEST(HandshakeTest, BooleanTruth) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolTrue(t)) << t;
  for (const char* f : {"", "0", "false", "yes", "tRUE", " true"})
    EXPECT_FALSE(ParseBoolTrue(f)) << f;
}

TEST(HandshakeTest, RedirectedOutputLeavesAsWritten) {
  // A process killed right after writing must not lose text that ends
  // without a line feed: _exit stands for the kill (no stdio flush).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this binary run again, so the path must not depend on the
  // process: the working directory is the test's own.
  const std::filesystem::path path = "redirected-output.txt";
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        RedirectOutput(fd, fd);
        std::fputs("partial out,", stdout);
        std::fputs("partial err", stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "partial out,partial err");
  std::filesystem::remove(path);
}

TEST(HandshakeTest, SocketDirectoryChoice) {
  using testing_support::EnvOf;
  EXPECT_EQ(SocketDir(EnvOf({})), "/tmp");
  EXPECT_EQ(SocketDir(EnvOf({{"TMPDIR", ""}})), "/tmp");
  EXPECT_EQ(SocketDir(EnvOf({{"TMPDIR", "/var/tmp"}})), "/var/tmp");
  EXPECT_EQ(SocketDir(EnvOf({{"TMPDIR", "/var/tmp"}, {"PLUGIN_UNIX_SOCKET_DIR", "/run/x"}})),
            "/run/x");
}

TEST(HandshakeTest, SocketPathGroupAndMode) {
  auto dir = std::filesystem::temp_directory_path() / ("hs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (std::string d : {dir.string(), dir.string() + "/"}) {
    auto path = ReserveSocketPath(d);
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_TRUE(std::regex_match(*path, std::regex(dir.string() + "/plugin[0-9]+"))) << *path;
    EXPECT_FALSE(std::filesystem::exists(*path));  // reserved, then removed
    auto fd = ListenUnix(*path);
    ASSERT_TRUE(fd);
    // The same decimal integers as the protocol versions, sign included.
    for (std::string gid : {std::to_string(getgid()), "+" + std::to_string(getgid())}) {
      chmod(path->c_str(), 0600);
      ASSERT_FALSE(SetSocketGroup(*path, gid)) << gid;
      struct stat st {};
      ASSERT_EQ(stat(path->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u) << gid;
      EXPECT_EQ(st.st_gid, getgid()) << gid;
    }
    fd->Reset();
    unlink(path->c_str());
  }
  // System error texts read like the rest of the system's: lower case.
  auto missing = ReserveSocketPath(dir.string() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::regex_match(
      missing.error().Message(),
      std::regex("open " + dir.string() + "/missing/plugin[0-9]+: no such file or directory")))
      << missing.error().Message();
  auto path = ReserveSocketPath(dir.string());
  ASSERT_TRUE(path);
  auto fd = ListenUnix(*path);
  ASSERT_TRUE(fd);
  base::Error err = SetSocketGroup(*path, "no-such-group-here");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to find gid from \"no-such-group-here\": "))
      << err.Message();
  // Numbers that are no group ID fail; -1 would otherwise leave the group as
  // it is and still open the mode to it.
  for (std::string gid : {"-1", "-5", "4294967295", "99999999999"}) {
    chmod(path->c_str(), 0600);
    err = SetSocketGroup(*path, gid);
    ASSERT_TRUE(err) << gid;
    EXPECT_EQ(err.Message(), "chown " + *path + ": invalid argument") << gid;
    struct stat st {};
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << gid;
  }
  fd->Reset();
  std::filesystem::remove_all(dir);
}

TEST(HandshakeTest, SocketIsOwnerOnlyUntilAGroupIsGiven) {
  // Whatever umask the host passes on, the socket starts for its owner only.
  mode_t previous = umask(0);
  auto dir = std::filesystem::temp_directory_path() / ("hs-umask-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = ReserveSocketPath(dir.string());
  ASSERT_TRUE(path);
  auto fd = ListenUnix(*path);
  ASSERT_TRUE(fd);
  EXPECT_EQ(umask(previous), 0u);  // restored after the bind
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fd->Reset();
  std::filesystem::remove_all(dir);
}

TEST(HandshakeTest, GroupIsGivenOnlyToTheSocketItself) {
  // In a directory others can write to, the socket's name may be swapped for
  // a link to another file of ours, or for a file: neither gets the group.
  auto dir = std::filesystem::temp_directory_path() / ("hs-link-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string target = (dir / "private.key").string();
  { std::ofstream(target) << "secret"; }
  chmod(target.c_str(), 0600);
  std::string link = (dir / "plugin1").string();
  std::string file = (dir / "plugin2").string();
  std::filesystem::create_symlink(target, link);
  { std::ofstream(file) << "x"; }
  chmod(file.c_str(), 0600);
  std::string gid = std::to_string(getgid());
  for (const std::string& path : {link, file}) {
    base::Error err = SetSocketGroup(path, gid);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Message(), "chown " + path + ": socket operation on non-socket");
  }
  for (const std::string& path : {target, file}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  base::Error missing = SetSocketGroup((dir / "plugin3").string(), gid);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(),
            "chown " + (dir / "plugin3").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(HandshakeTest, ServerCertificateFields) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE(cert->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert->cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cert_der.size()));
  ASSERT_NE(x, nullptr);
  EVP_PKEY* key = X509_get0_pubkey(x);
  char curve[64] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len);
  EXPECT_STREQ(curve, "secp521r1");
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "localhost");
  // Digital signature, key encipherment, key agreement and certificate
  // signing: bits 0, 2, 4 and 5 of the extension (53), in OpenSSL's flags.
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  // Valid from 30 seconds ago for about thirty years.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(static_cast<int64_t>(days) * 86400 + secs, 262980LL * 3600 + 30);
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  X509_free(x);
}

TEST(HandshakeTest, Base64WithoutPadding) {
  EXPECT_EQ(Base64NoPad(""), "");
  EXPECT_EQ(Base64NoPad("f"), "Zg");
  EXPECT_EQ(Base64NoPad("fo"), "Zm8");
  EXPECT_EQ(Base64NoPad("foo"), "Zm9v");
  EXPECT_EQ(Base64NoPad(std::string("\xff\xfe", 2)), "//4");
}

TEST(HandshakeTest, CertificatePool) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(CertificatesOf("not a certificate"), "");
  EXPECT_EQ(CertificatesOf("garbage\n" + cert->cert_pem), cert->cert_pem);
}

class NoDiagnostics : public DiagnosticsServer {
 public:
  base::Result<pluginv2::CheckHealthResponse> CheckHealth(
      const base::Context&, const pluginv2::CheckHealthRequest&) override {
    return pluginv2::CheckHealthResponse();
  }
  base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(
      const base::Context&, const pluginv2::CollectMetricsRequest&) override {
    return pluginv2::CollectMetricsResponse();
  }
};

// Runs in a fresh process, serving multiplexed as for a host: a stream whose
// pump cannot start is reset, and the session and later streams go on.
// Standard error is redirected by serving, so failures are exit statuses.
[[noreturn]] void MultiplexedStreamWithoutAPump() {
  alarm(60);  // a hang is a failure
  char dir[] = "/tmp/nimbrel-mux-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::_Exit(10);
  setenv(kMagicCookieKey, kMagicCookieValue, 1);
  setenv("PLUGIN_MULTIPLEX_GRPC", "true", 1);
  setenv("PLUGIN_UNIX_SOCKET_DIR", dir, 1);
  int out[2];
  if (pipe(out) != 0 || dup2(out[1], 1) < 0) std::_Exit(11);
  std::thread([] {
    PluginServeOpts opts;
    opts.DiagnosticsServer = std::make_shared<NoDiagnostics>();
    opts.GRPCServer = [](const std::vector<ServerOption>& extra) {
      auto setup = std::make_unique<ServerSetup>();
      for (const auto& option : extra) option(*setup);
      return setup;
    };
    (void)Serve(opts);
  }).detach();
  std::string line;
  for (char c; line.empty() || line.back() != '\n';) {
    if (read(out[0], &c, 1) != 1) std::_Exit(12);
    line += c;
  }
  std::vector<std::string> fields;
  std::stringstream split(line);
  for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
  if (fields.size() < 4) std::_Exit(13);
  base::UniqueFd conn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fields[3].c_str());
  if (connect(conn.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(14);
  auto session = platform::yamux::Session::Client(std::move(conn));
  if (!session || !(*session)->Ping()) std::_Exit(15);  // both sessions run
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // A stream reaches the gRPC server, which answers the HTTP/2 preface with
  // its settings.
  auto answered = [&ctx](platform::yamux::Session& s) {
    auto stream = s.Open(ctx);
    const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33);
    if (!stream || !(*stream)->Write(ctx, preface)) return false;
    char buf[64];
    auto got = (*stream)->Read(ctx, buf);
    return got && *got > 0;
  };
  // Once one stream is served, the server's session and its threads run:
  // the one refusal below falls on the next stream's pump.
  if (!answered(**session)) std::_Exit(3);

  base::FailNextThreadStartsForTesting(1);
  auto refused = (*session)->Open(ctx);
  if (!refused) std::_Exit(16);
  char buf[64];
  auto got = (*refused)->Read(ctx, buf);
  base::FailNextThreadStartsForTesting(0);
  if (got || !base::Is(got.error(), platform::yamux::StreamReset())) std::_Exit(2);

  if (!answered(**session)) std::_Exit(4);
  std::_Exit(0);
}

TEST(ServeDeathTest, AMultiplexedStreamWhosePumpCannotStartIsReset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MultiplexedStreamWithoutAPump(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace runtime::backend::grpcplugin::handshake
