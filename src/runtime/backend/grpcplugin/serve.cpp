#include "runtime/backend/grpcplugin/serve.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/yamux/pump.h"
#include "platform/yamux/session.h"
#include "runtime/backend/grpcplugin/auto_mtls.h"
#include "runtime/backend/grpcplugin/decimal.h"
#include "runtime/backend/grpcplugin/grpc_server.h"
#include "runtime/backend/grpcplugin/housekeeping/housekeeping.h"
#include "runtime/backend/grpcplugin/plugin_socket.h"
#include "runtime/backend/log/logger.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::grpcplugin {

namespace {

constexpr char kNotAPlugin[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// "done": the end of serving, signalled once by whoever ends it first.
class Done {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// SIGINT never ends the process: each arrival is counted and logged. The
// handler only writes a byte to a pipe; a task does the logging.
int g_interrupt_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(g_interrupt_pipe[1], &b, 1);
  errno = saved;
}

void IgnoreInterrupts(std::shared_ptr<log::Logger> logger) {
  if (pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  std::thread([logger] {
    int64_t count = 0;
    char b;
    for (;;) {
      ssize_t n = read(g_interrupt_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ++count;
      logger->Trace("plugin received interrupt signal, ignoring", {"count", count});
    }
  }).detach();
}

// Connects to the private TLS listener of the gRPC server.
int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(addr.sun_path)));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts the first connection and runs a yamux session over it; every
// stream the host opens becomes one connection of the gRPC server. With
// mutual TLS (`tls_path` not empty) a stream is carried to the server's
// private TLS listener, so the TLS handshake runs inside the stream; without
// it the stream is handed to the server directly.
void ServeMultiplexed(int listen_fd, GrpcServer& server, const std::string& tls_path,
                      std::shared_ptr<log::Logger> logger, Done& done) {
  pollfd pfd{listen_fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    base::Error cause = ready == 0
                            ? base::Error::New("timed out waiting for connection to be established")
                            : base::Error::New("no connection established and no error received");
    logger->Error("grpc server",
                  {"error", base::Errorf("error establishing yamux session: %w", cause)});
    done.Signal();
    return;
  }
  int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    logger->Error("grpc server", {"error", base::Errorf("error establishing yamux session: %s",
                                                        status::ErrnoText(errno))});
    done.Signal();
    return;
  }
  platform::yamux::Config config;
  config.log = [logger](std::string_view level, std::string_view message) {
    auto named = logger->With({"@module", "yamux"});
    if (level == "error") {
      named->Error(message);
    } else {
      named->Warn(message);
    }
  };
  auto session = platform::yamux::Session::Server(conn, config);
  if (!session) {
    logger->Error("grpc server",
                  {"error", base::Errorf("error establishing yamux session: %w", session.error())});
    done.Signal();
    return;
  }
  std::shared_ptr<platform::yamux::Session> shared(std::move(*session));
  for (;;) {
    auto stream = shared->Accept(base::Context::Background());
    if (!stream) {
      logger->Error("grpc server", {"error", stream.error()});
      done.Signal();
      return;
    }
    int pump_fd = -1;
    if (!tls_path.empty()) {
      pump_fd = ConnectUnix(tls_path);
    } else if (auto fds = platform::yamux::NewBridgeSocketPair()) {
      server.AddConnection(fds->server_fd);
      pump_fd = fds->pump_fd;
    }
    if (pump_fd < 0) {
      (*stream)->Close();
      continue;
    }
    std::thread([stream = *stream, pump_fd, shared] {
      platform::yamux::Pump(*stream, pump_fd);
      close(pump_fd);
    }).detach();
  }
}

}  // namespace

int NegotiateVersion(const std::string& host_versions, std::string* diagnostics) {
  // Every piece is looked at, so each one that is not a number is reported,
  // also after a match. We offer one version: whether the host names it or
  // not, it is the one both sides can speak, or our lowest.
  if (!host_versions.empty()) {
    for (const auto& piece : base::Split(host_versions, ',')) {
      if (!ParseDecimal(piece) && diagnostics) {
        *diagnostics += base::Sprintf("server sent invalid plugin version %q", piece);
      }
    }
  }
  return kAppProtocolVersion;
}

std::string AnnouncementLine(int app_version, const std::string& network,
                             const std::string& address, const std::string& cert_b64,
                             bool multiplex_field) {
  std::string line = base::Sprintf("%d|%d|%s|%s|%s|%s", kCoreProtocolVersion, app_version, network,
                                   address, "grpc", cert_b64);
  if (multiplex_field) line += "|true";
  return line + "\n";
}

bool ParseBoolTrue(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

void RedirectOutput(int out_fd, int err_fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // What the process writes is forwarded as it is written: text kept in a
  // buffer would be lost when the host kills the process.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

base::Error Serve(const PluginServeOpts& opts) {
  const base::LookupEnvFunc env = base::LookupEnv;
  PluginSet set = PluginSetOf(opts);
  log::ValueList names;
  for (const auto& [name, plugin] : set) names.push_back(name);
  log::DefaultLogger()->Debug("Serving plugin", {"plugins", names});

  // 1. The host's cookie.
  if (env(kMagicCookieKey).value_or("") != kMagicCookieValue) {
    WriteAll(2, kNotAPlugin);
    ExitNow(1);
  }
  // 2. Version: we offer one, so it is always ours.
  std::string version_diagnostics;
  int version =
      NegotiateVersion(env("PLUGIN_PROTOCOL_VERSIONS").value_or(""), &version_diagnostics);
  if (!version_diagnostics.empty()) WriteAll(2, version_diagnostics);

  // 3. The layer's own logger.
  auto logger = log::NewTraceLogger();

  // 4. The socket path.
  auto path = ReserveSocketPath(SocketDir(env));
  if (!path) {
    logger->Error("plugin init error", {"error", path.error()});
    log::DefaultLogger()->Debug("Plugin server exited");
    return base::Error();
  }
  const std::string group = env("PLUGIN_UNIX_SOCKET_GROUP").value_or("");

  // 5. Automatic mutual TLS.
  std::vector<ServerOption> extra;
  std::string cert_b64;
  std::string client_cert = env("PLUGIN_CLIENT_CERT").value_or("");
  if (!client_cert.empty()) {
    logger->Debug("configuring server automatic mTLS");
    std::string pool = CertificatesOf(client_cert);
    if (pool.empty())
      logger->Error("client cert provided but failed to parse", {"cert", client_cert});
    auto cert = GenerateServerCertificate();
    if (!cert) {
      logger->Error("failed to generate server certificate", {"error", cert.error()});
      ExitNow(2);
    }
    // With no usable host certificate the pool trusts only our own, which no
    // host presents: every connection is refused by the handshake.
    if (pool.empty()) pool = cert->cert_pem;
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = pool;
    tls.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    auto creds = grpc::SslServerCredentials(tls);
    // The credentials hold their own copy; ours is wiped.
    OPENSSL_cleanse(tls.pem_key_cert_pairs.back().private_key.data(),
                    tls.pem_key_cert_pairs.back().private_key.size());
    OPENSSL_cleanse(cert->key_pem.data(), cert->key_pem.size());
    if (!creds) {
      logger->Error("failed to parse server certificate",
                    {"error", base::Error::New("cannot load the key pair")});
      ExitNow(2);
    }
    extra.push_back([creds](ServerSetup& s) { s.credentials = creds; });
    cert_b64 = Base64NoPad(cert->cert_der);
  }

  // 6. Pipes for the redirected standard output and standard error.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    WriteAll(2, base::Sprintf("Error preparing plugin: %s\n", status::ErrnoText(errno)));
    ExitNow(1);
  }

  // 7. Multiplexing.
  const bool multiplex = ParseBoolTrue(env("PLUGIN_MULTIPLEX_GRPC").value_or(""));
  const bool multiplex_field = !env("PLUGIN_MULTIPLEX_GRPC").value_or("").empty();
  int listen_fd = -1;
  if (multiplex) {
    auto fd = ListenUnix(*path);
    if (!fd) {
      logger->Error("plugin init error", {"error", fd.error()});
      log::DefaultLogger()->Debug("Plugin server exited");
      return base::Error();
    }
    listen_fd = *fd;
  }

  // With multiplexing and mutual TLS the server listens on a private socket
  // that only this process reaches; the host's streams are carried to it. It
  // lives in a directory of its own (mode 0700) beside the plugin socket, so
  // wherever the host lets us put that socket, this one can go too.
  std::string tls_dir, tls_path;
  if (multiplex && !cert_b64.empty()) {
    auto dir = MakePrivateDir(SocketDir(env));
    if (!dir) {
      logger->Error("plugin init error", {"error", dir.error()});
      close(listen_fd);
      unlink(path->c_str());
      log::DefaultLogger()->Debug("Plugin server exited");
      return base::Error();
    }
    tls_dir = *dir;
    tls_path = tls_dir + "/grpc";
  }

  // 8. The gRPC server: housekeeping services, then the plugin set.
  Done done;
  Housekeeping housekeeping(
      logger, [&done] { done.Signal(); }, out_pipe[0], err_pipe[0]);
  std::string address = !multiplex ? "unix:" + *path : (tls_path.empty() ? "" : "unix:" + tls_path);
  base::Result<std::unique_ptr<GrpcServer>> server;
  {
    // The server binds its socket here; until the group and mode are set
    // below, only this user may connect.
    ScopedOwnerOnlyUmask owner_only;
    server = GrpcServer::Start(opts, address, extra,
                               [&](ServerSetup& setup) { return housekeeping.Register(setup); });
  }
  auto finish = [&] {
    if (listen_fd >= 0) close(listen_fd);
    unlink(path->c_str());
    if (!tls_path.empty()) {
      unlink(tls_path.c_str());
      rmdir(tls_dir.c_str());
    }
    log::DefaultLogger()->Debug("Plugin server exited");
    return base::Error();
  };
  if (!server) {
    logger->Error(base::As<ListenFailure>(server.error()) ? "plugin init error" : "protocol init",
                  {"error", server.error()});
    return finish();
  }
  if (!group.empty()) {
    if (base::Error err = SetSocketGroup(*path, group)) {
      logger->Error("plugin init error", {"error", err});
      (*server)->Stop();
      (*server)->Wait();
      return finish();
    }
  }

  // Interrupts are counted, never obeyed. Subscribed before the line goes
  // out, so that a host's interrupt right after reading it cannot end us.
  IgnoreInterrupts(logger);

  // Announce.
  logger->Debug("plugin address", {"network", "unix", "address", *path});
  WriteAll(1, AnnouncementLine(version, "unix", *path, cert_b64, multiplex_field));

  // 12. From now on the process's own output goes to the forwarding pipes;
  // loggers keep the standard error they were made with.
  RedirectOutput(out_pipe[1], err_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // 13, 14. Serve until the controller or a failure says "done".
  std::thread mux;
  if (multiplex) {
    mux = std::thread([&] { ServeMultiplexed(listen_fd, **server, tls_path, logger, done); });
  }
  done.Wait();

  // 15. Stop at once, then close the listener.
  housekeeping.Close();
  (*server)->Stop();
  (*server)->Wait();
  if (mux.joinable()) {
    shutdown(listen_fd, SHUT_RDWR);
    mux.detach();
  }
  return finish();
}

}  // namespace runtime::backend::grpcplugin
