/*
 * Carries connections made to a local Unix socket over one yamux session with a plugin, each on a
 * stream of its own. Start dials the plugin, opens the session, then listens in a fresh temporary
 * directory and starts the accept thread. That thread opens a stream per accepted connection and
 * hands both to a new pump thread. The destructor stops the acceptor first, then the session, then
 * the pumps.
 */
#include "mux_proxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/yamux/pump.h"

namespace plugin_host {
namespace {

base::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: on Linux sun_path holds 108 bytes, so 107 characters pass
  // and 108 fail.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("socket path %q is too long", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

base::Error Errno(std::string_view what) {
  return base::Errorf("%s: %s", what, std::strerror(errno));
}

}  // namespace

base::Result<std::unique_ptr<MuxProxy>> MuxProxy::Start(const std::string& plugin_socket) {
  auto addr = UnixAddress(plugin_socket);
  if (!addr) return base::Fail(addr.error());
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(Errno("socket"));
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(Errno("connecting to " + plugin_socket));
  }
  auto proxy = std::unique_ptr<MuxProxy>(new MuxProxy);
  auto session = platform::yamux::Session::Client(std::move(fd));
  if (!session) return base::Fail(base::Errorf("yamux session: %w", session.error()));
  proxy->session_ = std::move(*session);

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = dir + "/plugin-host-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on templ holds the real directory name.
  if (mkdtemp(templ.data()) == nullptr) return base::Fail(Errno("mkdtemp"));
  proxy->dir_ = base::ScopedPath(templ, base::ScopedPath::Kind::kDirectory);
  proxy->local_path_ = base::ScopedPath(templ + "/mux.sock");
  auto local = UnixAddress(proxy->local_path_.Path());
  if (!local) return base::Fail(local.error());
  proxy->listen_fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!proxy->listen_fd_) return base::Fail(Errno("socket"));
  if (bind(proxy->listen_fd_.Get(), reinterpret_cast<sockaddr*>(&*local), sizeof *local) != 0 ||
      listen(proxy->listen_fd_.Get(), 128) != 0) {
    return base::Fail(Errno("listening on " + proxy->local_path_.Path()));
  }
  // Started last, because the loop reads listen_fd_ and session_ without a lock. The raw pointer
  // stays valid because the destructor joins this thread.
  proxy->acceptor_ = std::thread([p = proxy.get()] { p->AcceptLoop(); });
  return proxy;
}

void MuxProxy::AcceptLoop() {
  while (true) {
    base::UniqueFd conn(accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    auto stream = session_->Open(base::Context::Background());
    // Leaving this iteration closes conn, so the dialer sees its connection end while the loop
    // goes on accepting.
    if (!stream) continue;
    std::lock_guard lock(mu_);
    // A pump ends when either side does; how it ended concerns no one here.
    pumps_.emplace_back([stream = *stream, conn = std::move(conn)] {
      (void)platform::yamux::Pump(*stream, conn.Get());
    });
  }
}

MuxProxy::~MuxProxy() {
  if (listen_fd_) {
    // Shutdown makes a blocked accept4 fail, which ends the loop. The descriptor is closed only
    // after the join, so the loop can't use a number that has been reused.
    shutdown(listen_fd_.Get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    listen_fd_.Reset();
  }
  // Ending the session ends every stream, and with it every pump.
  if (session_) (void)session_->Close();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

}  // namespace plugin_host
