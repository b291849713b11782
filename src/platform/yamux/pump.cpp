/*
 * Carries bytes between a yamux stream and a descriptor, one blocking loop per direction. Pump
 * runs fd to stream on a second thread and stream to fd on the caller's, and a failure in one loop
 * ends the stream or the descriptor so that the other loop gets unblocked. NewBridgeSocketPair
 * makes the descriptors for such a bridge.
 */
#include "platform/yamux/pump.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/thread.h"

namespace platform::yamux {
namespace {

constexpr size_t kBufferSize = 32 * 1024;

base::Error WriteAllToFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    // send works on sockets only; a pipe, for example, falls back to write.
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: %s", std::strerror(errno));
    }
    // A short write is normal, so the loop goes on with the remainder.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

base::Error Pump(Stream& stream, int fd) {
  std::mutex mu;
  base::Error first;
  auto record = [&](base::Error err) {
    std::lock_guard lock(mu);
    // Later errors are usually consequences of the first one, so only that one is kept.
    if (!first) first = std::move(err);
  };

  // fd -> stream on its own task.
  auto upstream = base::StartThread("yamux-pump", [&] {
    std::array<char, kBufferSize> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        // A reset stream (the other direction failed) needs no FIN.
        (void)stream.CloseWrite();
        return;
      }
      if (n < 0) {
        // Recorded before the reset, because the reset makes the other loop's Read fail with an
        // error of its own.
        record(base::Errorf("read: %s", std::strerror(errno)));
        (void)stream.Reset();
        return;
      }
      auto w = stream.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!w) {
        record(w.error());
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  });
  if (!upstream) {
    // Without the other direction nothing is carried: both sides are ended
    // as on any failure.
    (void)stream.Reset();
    ::shutdown(fd, SHUT_RDWR);
    (void)stream.Close();
    return upstream.error();
  }

  // stream -> fd here.
  std::array<char, kBufferSize> buf;
  for (;;) {
    auto n = stream.Read(buf);
    if (!n) {
      record(n.error());
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
    // Zero bytes means the peer has finished sending. Only this direction ends; the upstream loop
    // may still be sending.
    if (*n == 0) {
      ::shutdown(fd, SHUT_WR);
      break;
    }
    if (auto err = WriteAllToFd(fd, buf.data(), *n)) {
      record(err);
      (void)stream.Reset();
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  // The thread uses this function's locals by reference, so it must end before they go. After the
  // join, first can be read without the lock.
  upstream->join();
  (void)stream.Close();
  return first;
}

base::Result<BridgeFds> NewBridgeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::Errorf("socketpair: %s", std::strerror(errno)));
  }
  // Both descriptors are owned from here on, so the fcntl failure path closes them.
  BridgeFds bridge{.pump_fd = base::UniqueFd(fds[0]), .server_fd = base::UniqueFd(fds[1])};
  const int flags = ::fcntl(bridge.server_fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(bridge.server_fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(base::Errorf("fcntl: %s", std::strerror(errno)));
  }
  return bridge;
}

}  // namespace platform::yamux
