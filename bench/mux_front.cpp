// The plugin's side of a multiplexed connection, in front of another server:
// accepts one connection on LISTEN-SOCKET, runs a yamux session over it as
// the plugin does, and carries every stream the client opens to a new
// connection to TARGET-SOCKET. Put in front of the bare gRPC server, it lets
// plugin-host's relay drive that server the way it drives a multiplexed
// plugin, so the two can be compared behind the same relay.
//
// usage: e2e_mux_front LISTEN-SOCKET TARGET-SOCKET
// Prints "ready" on standard output once it listens; runs until the session
// ends or it is killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/unique_fd.h"
#include "platform/yamux/pump.h"
#include "platform/yamux/session.h"

namespace {

bool AddressOf(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

base::UniqueFd Dial(const std::string& path) {
  sockaddr_un addr;
  if (!AddressOf(path, &addr)) return {};
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_mux_front LISTEN-SOCKET TARGET-SOCKET\n");
    return 2;
  }
  std::string listen_path = argv[1];
  std::string target = argv[2];
  sockaddr_un addr;
  if (!AddressOf(listen_path, &addr)) {
    std::fprintf(stderr, "e2e_mux_front: socket path too long\n");
    return 2;
  }
  unlink(listen_path.c_str());
  base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener || bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.Get(), 1) != 0) {
    std::fprintf(stderr, "e2e_mux_front: cannot listen on %s: %s\n", listen_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  base::UniqueFd conn;
  do {
    conn.Reset(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  } while (!conn && errno == EINTR);
  if (!conn) {
    std::fprintf(stderr, "e2e_mux_front: accept: %s\n", std::strerror(errno));
    return 1;
  }
  auto session = platform::yamux::Session::Server(std::move(conn));
  if (!session) {
    std::fprintf(stderr, "e2e_mux_front: %s\n", session.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<platform::yamux::Session> shared(std::move(*session));
  for (;;) {
    auto stream = shared->Accept(base::Context::Background());
    if (!stream) return 0;  // the session is over
    base::UniqueFd fd = Dial(target);
    if (!fd) {
      (void)(*stream)->Close();
      continue;
    }
    std::thread([stream = *stream, fd = std::move(fd), shared] {
      (void)platform::yamux::Pump(*stream, fd.Get());
    }).detach();
  }
}
