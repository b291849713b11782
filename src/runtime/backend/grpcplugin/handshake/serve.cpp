#include "runtime/backend/grpcplugin/handshake/serve.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/scoped_path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/yamux/pump.h"
#include "platform/yamux/session.h"
#include "runtime/backend/grpcplugin/grpc_server.h"
#include "runtime/backend/grpcplugin/handshake/auto_mtls.h"
#include "runtime/backend/grpcplugin/handshake/decimal.h"
#include "runtime/backend/grpcplugin/handshake/plugin_socket.h"
#include "runtime/backend/grpcplugin/housekeeping/housekeeping.h"
#include "runtime/log/logger.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::grpcplugin::handshake {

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

// A new pipe, close-on-exec: the read end first.
std::optional<base::FdPair> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return base::FdPair{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// SIGINT never ends the process: each arrival is counted and logged. The
// handler only writes a byte to a pipe; a task reads the other end and does
// the logging. The write end is closed only when a later serving replaces
// it, and never destroyed at exit: the handler may run until the process
// ends.
base::UniqueFd& g_interrupt_write_end = *new base::UniqueFd();

extern "C" void OnInterrupt(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(g_interrupt_write_end.Get(), &b, 1);
  errno = saved;
}

// The error says the counting task could not start; the handler is then not
// installed either.
base::Error IgnoreInterrupts(const std::shared_ptr<log::Logger>& logger) {
  auto pipe = MakePipe();
  if (!pipe) return base::Error();
  // Shared, as a thread's work must be copyable; the task owns it alone.
  auto read_end = std::make_shared<base::UniqueFd>(std::move(pipe->first));
  base::Error err = base::StartDetachedThread("interrupts", [logger, read_end] {
    int64_t count = 0;
    char b;
    for (;;) {
      ssize_t n = read(read_end->Get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ++count;
      logger->Trace("plugin received interrupt signal, ignoring", {"count", count});
    }
  });
  if (err) return err;
  g_interrupt_write_end = std::move(pipe->second);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  return base::Error();
}

// Connects to the private TLS listener of the gRPC server.
base::UniqueFd ConnectUnix(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(addr.sun_path)));
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// What the multiplexing task shares with serving. The task may outlive
// Serve (it can be blocked on the host's connection when serving ends), so
// it holds everything it touches.
struct MuxShared {
  base::UniqueFd listener;
  std::shared_ptr<GrpcServer> server;
  std::string tls_path;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<Done> done;
};

// Accepts the first connection and runs a yamux session over it; every
// stream the host opens becomes one connection of the gRPC server. With
// mutual TLS (`tls_path` not empty) a stream is carried to the server's
// private TLS listener, so the TLS handshake runs inside the stream; without
// it the stream is handed to the server directly.
void ServeMultiplexed(const std::shared_ptr<MuxShared>& mux) {
  const auto& logger = mux->logger;
  auto fail = [&](base::Error cause) {
    logger->Error("grpc server", {"error", std::move(cause)});
    mux->done->Signal();
  };
  pollfd pfd{mux->listener.Get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    base::Error cause = ready == 0
                            ? base::Error::New("timed out waiting for connection to be established")
                            : base::Error::New("no connection established and no error received");
    return fail(base::Errorf("error establishing yamux session: %w", cause));
  }
  base::UniqueFd conn(accept4(mux->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) {
    return fail(base::Errorf("error establishing yamux session: %s", status::ErrnoText(errno)));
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
  auto session = platform::yamux::Session::Server(std::move(conn), config);
  if (!session) return fail(base::Errorf("error establishing yamux session: %w", session.error()));
  std::shared_ptr<platform::yamux::Session> shared(std::move(*session));
  for (;;) {
    auto stream = shared->Accept(base::Context::Background());
    if (!stream) return fail(stream.error());
    base::UniqueFd pump_fd;
    if (!mux->tls_path.empty()) {
      pump_fd = ConnectUnix(mux->tls_path);
    } else if (auto fds = platform::yamux::NewBridgeSocketPair()) {
      mux->server->AddConnection(std::move(fds->server_fd));
      pump_fd = std::move(fds->pump_fd);
    }
    if (!pump_fd) {
      (void)(*stream)->Close();
      continue;
    }
    // Shared, as a thread's work must be copyable; the last owner closes it.
    auto pump_end = std::make_shared<base::UniqueFd>(std::move(pump_fd));
    base::Error err =
        base::StartDetachedThread("stream-pump", [stream = *stream, pump_end, shared] {
          (void)platform::yamux::Pump(*stream, pump_end->Get());  // ends with either side
        });
    if (err) {
      // The host sees this stream fail and may open another; the session
      // and the other streams go on.
      logger->Warn("cannot serve a multiplexed stream", {"error", err});
      (void)(*stream)->Reset();
    }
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

namespace {

// Automatic mutual TLS, when the host gives its certificate: the server's
// own certificate and the credentials that require the host's. Failures to
// make them end the process.
struct MutualTls {
  std::vector<ServerOption> extra;  // the credentials, when TLS is on
  std::string cert_b64;             // for the announcement; empty without TLS
};

MutualTls SetUpMutualTls(const base::LookupEnvFunc& env, log::Logger& logger) {
  MutualTls result;
  std::string client_cert = env("PLUGIN_CLIENT_CERT").value_or("");
  if (client_cert.empty()) return result;
  logger.Debug("configuring server automatic mTLS");
  std::string pool = CertificatesOf(client_cert);
  if (pool.empty()) logger.Error("client cert provided but failed to parse", {"cert", client_cert});
  auto cert = GenerateServerCertificate();
  if (!cert) {
    logger.Error("failed to generate server certificate", {"error", cert.error()});
    ExitNow(2);
  }
  // With no usable host certificate the pool trusts only our own, which no
  // host presents: every connection is refused by the handshake.
  if (pool.empty()) pool = cert->cert_pem;
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = pool;
  tls.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
  auto creds = grpc::SslServerCredentials(tls);
  // The credentials hold their own copy; ours is wiped.
  OPENSSL_cleanse(tls.pem_key_cert_pairs.back().private_key.data(),
                  tls.pem_key_cert_pairs.back().private_key.size());
  OPENSSL_cleanse(cert->key_pem.data(), cert->key_pem.size());
  if (!creds) {
    logger.Error("failed to parse server certificate",
                 {"error", base::Error::New("cannot load the key pair")});
    ExitNow(2);
  }
  result.extra.emplace_back([creds](ServerSetup& s) { s.credentials = creds; });
  result.cert_b64 = Base64NoPad(cert->cert_der);
  return result;
}

// The pipes the process's standard output and standard error are redirected
// into; the read ends go to the stdio forwarding service. A failure ends the
// process.
struct OutputPipes {
  base::UniqueFd out_read, out_write, err_read, err_write;
};

OutputPipes MakeOutputPipes() {
  auto pipe_or_exit = [] {
    auto pipe = MakePipe();
    if (!pipe) {
      WriteAll(2, base::Sprintf("Error preparing plugin: %s\n", status::ErrnoText(errno)));
      ExitNow(1);
    }
    return std::move(*pipe);
  };
  base::FdPair out = pipe_or_exit();
  base::FdPair err = pipe_or_exit();
  return OutputPipes{.out_read = std::move(out.first),
                     .out_write = std::move(out.second),
                     .err_read = std::move(err.first),
                     .err_write = std::move(err.second)};
}

// Opens the socket, starts the gRPC server with the housekeeping services and
// the plugin set, announces the socket and serves until the host ends the
// plugin. Everything made here is owned here, so every way out closes the
// listeners and removes the socket names; failures are logged.
void ServeUntilDone(const PluginServeOpts& opts, const base::LookupEnvFunc& env, int version,
                    const std::shared_ptr<log::Logger>& logger) {
  // A free name for the plugin's socket.
  auto path = ReserveSocketPath(SocketDir(env));
  if (!path) {
    logger->Error("plugin init error", {"error", path.error()});
    return;
  }
  const std::string group = env("PLUGIN_UNIX_SOCKET_GROUP").value_or("");

  MutualTls tls = SetUpMutualTls(env, *logger);
  OutputPipes pipes = MakeOutputPipes();

  // With multiplexing we listen on the socket ourselves; the host's streams
  // reach the gRPC server through the yamux session.
  const bool multiplex = ParseBoolTrue(env("PLUGIN_MULTIPLEX_GRPC").value_or(""));
  const bool multiplex_field = !env("PLUGIN_MULTIPLEX_GRPC").value_or("").empty();
  auto mux = std::make_shared<MuxShared>();
  mux->logger = logger;
  mux->done = std::make_shared<Done>();
  base::ScopedPath socket_name;
  if (multiplex) {
    auto fd = ListenUnix(*path);
    if (!fd) {
      logger->Error("plugin init error", {"error", fd.error()});
      return;
    }
    mux->listener = std::move(*fd);
    socket_name = base::ScopedPath(*path);
  }

  // With multiplexing and mutual TLS the server listens on a private socket
  // that only this process reaches; the host's streams are carried to it. It
  // lives in a directory of its own (mode 0700) beside the plugin socket, so
  // wherever the host lets us put that socket, this one can go too.
  base::ScopedPath tls_dir, tls_socket;
  if (multiplex && !tls.cert_b64.empty()) {
    auto dir = MakePrivateDir(SocketDir(env));
    if (!dir) {
      logger->Error("plugin init error", {"error", dir.error()});
      return;
    }
    tls_dir = base::ScopedPath(*dir, base::ScopedPath::Kind::kDirectory);
    tls_socket = base::ScopedPath(*dir + "/grpc");
    mux->tls_path = tls_socket.Path();
  }

  // The gRPC server: housekeeping services, then the plugin set.
  housekeeping::Housekeeping housekeeping(
      logger, [done = mux->done] { done->Signal(); }, std::move(pipes.out_read),
      std::move(pipes.err_read));
  std::string address =
      !multiplex ? "unix:" + *path : (mux->tls_path.empty() ? "" : "unix:" + mux->tls_path);
  if (!multiplex) socket_name = base::ScopedPath(*path);
  base::Result<std::unique_ptr<GrpcServer>> started;
  {
    // The server binds its socket here; until the group and mode are set
    // below, only this user may connect.
    ScopedOwnerOnlyUmask owner_only;
    started = GrpcServer::Start(opts, address, tls.extra,
                                [&](ServerSetup& setup) { return housekeeping.Register(setup); });
  }
  if (!started) {
    logger->Error(base::As<ListenFailure>(started.error()) ? "plugin init error" : "protocol init",
                  {"error", started.error()});
    return;
  }
  mux->server = std::move(*started);

  std::thread mux_task;
  base::Error init_err = group.empty() ? base::Error() : SetSocketGroup(*path, group);
  // The housekeeping threads start before the line: while the main thread
  // creates one, it has all signals blocked, so an interrupt sent just after
  // the line would go to another thread; under ThreadSanitizer, which runs a
  // handler only once the receiving thread enters instrumented code, it
  // could then wait for as long as that thread sleeps. (The multiplexing
  // task still starts after the line: its wait for the host's connection
  // is timed from there.)
  if (!init_err) init_err = housekeeping.Start();
  // Interrupts are counted, never obeyed. Subscribed before the line goes
  // out, so that a host's interrupt right after reading it cannot end us.
  if (!init_err) init_err = IgnoreInterrupts(logger);
  if (init_err) {
    logger->Error("plugin init error", {"error", init_err});
  } else {
    // Announce.
    logger->Debug("plugin address", {"network", "unix", "address", *path});
    WriteAll(1, AnnouncementLine(version, "unix", *path, tls.cert_b64, multiplex_field));

    // From now on the process's own output goes to the forwarding pipes;
    // loggers keep the standard error they were made with.
    RedirectOutput(pipes.out_write.Get(), pipes.err_write.Get());
    pipes.out_write.Reset();
    pipes.err_write.Reset();

    // Serve until the controller or a failure says "done".
    if (multiplex) {
      auto started = base::StartThread("multiplexing", [mux] { ServeMultiplexed(mux); });
      if (started) {
        mux_task = std::move(*started);
      } else {
        logger->Error("grpc server", {"error", started.error()});
        mux->done->Signal();
      }
    }
    mux->done->Wait();
    housekeeping.Close();
  }

  // Stop at once, then close the listener. The multiplexing task may be
  // waiting for the host's connection or its next stream: it is woken where
  // it can be and left to end on its own.
  mux->server->Stop();
  mux->server->Wait();
  if (mux_task.joinable()) {
    shutdown(mux->listener.Get(), SHUT_RDWR);
    mux_task.detach();
  }
}

}  // namespace

base::Error Serve(const PluginServeOpts& opts) {
  const base::LookupEnvFunc env = base::LookupEnv;
  PluginSet set = PluginSetOf(opts);
  log::ValueList names;
  for (const auto& [name, plugin] : set) names.emplace_back(name);
  log::DefaultLogger()->Debug("Serving plugin", {"plugins", names});

  // Only a host that sets its cookie starts us as a plugin.
  if (env(kMagicCookieKey).value_or("") != kMagicCookieValue) {
    WriteAll(2, kNotAPlugin);
    ExitNow(1);
  }
  // The protocol version: we offer one, so it is always ours.
  std::string version_diagnostics;
  int version =
      NegotiateVersion(env("PLUGIN_PROTOCOL_VERSIONS").value_or(""), &version_diagnostics);
  if (!version_diagnostics.empty()) WriteAll(2, version_diagnostics);

  // The layer's own logger.
  auto logger = log::NewTraceLogger();

  ServeUntilDone(opts, env, version, logger);
  log::DefaultLogger()->Debug("Plugin server exited");
  return base::Error();
}

}  // namespace runtime::backend::grpcplugin::handshake
