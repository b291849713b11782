/*
 * Opens TCP connections and presents them as blocking streams over non-blocking sockets.
 * DialContext splits the address, resolves the host and tries the candidates in order, and the
 * first descriptor that connects passes into a SocketConn. Dialing, reading and writing share one
 * pattern: make the system call, and if it cannot finish yet, wait in WaitFd. Timeouts are
 * therefore decided there, from a deadline the caller passes in; only dialing also passes a
 * context, so an established connection is interrupted by its deadline or by Close.
 */
#include "platform/http/transport/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/http/transport/name_lookup.h"

namespace platform::http::transport {

namespace {

// Context checks happen at least this often while waiting on a socket.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// One shared value that timeout errors wrap, whether the deadline or the context ran out.
const base::Error& ErrIOTimeout() {
  static const base::Error kErr = base::Error::New("i/o timeout");
  return kErr;
}

// System error texts in the lower-case form network errors are matched by.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// IPv6 hosts are bracketed so that the port's colon stands apart from the address, as in
// "[::1]:443".
std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) return "?";
    return base::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) return "?";
  return base::Sprintf("%s:%d", host, ntohs(in->sin_port));
}

class SocketConn final : public Conn {
 public:
  SocketConn(base::UniqueFd fd, std::string network, std::string remote)
      : fd_(std::move(fd)), network_(std::move(network)), remote_(std::move(remote)) {}

  // Returns what one recv delivers, which may be less than the buffer; 0 for a non-empty buffer
  // means the peer finished sending. After a wait the loop starts over, so a Close that happened
  // meanwhile is reported as a closed connection.
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_) return base::Fail(Failure("read", "use of closed network connection"));
      ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(Failure("read", ErrnoText(errno)));
      }
      if (auto err = WaitFd(fd_.Get(), POLLIN, Deadline(), nullptr, "read", Describe())) {
        return base::Fail(err);
      }
    }
  }

  // Sends everything or fails; on failure part of the data may already be sent, and the error does
  // not say how much.
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_) return Failure("write", "use of closed network connection");
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("write", ErrnoText(errno));
      if (auto err = WaitFd(fd_.Get(), POLLOUT, Deadline(), nullptr, "write", Describe()))
        return err;
    }
    return {};
  }

  // Each wait reads the deadline once as it begins, so a change applies from the next wait on.
  void SetDeadline(std::optional<base::Clock::time_point> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }

  // Shuts the socket down but leaves the descriptor open: this wakes a thread blocked in poll, and
  // the number cannot be reused while that thread still holds it.
  void Close() override {
    if (!closed_.exchange(true) && fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
  }

  // Setting the flag first makes a later Close skip the shutdown, so the new owner's socket stays
  // connected.
  base::UniqueFd ReleaseFd() override {
    closed_ = true;
    return std::move(fd_);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  std::optional<base::Clock::time_point> Deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  std::string Describe() const { return base::Sprintf("%s %s", network_, remote_); }
  base::Error Failure(std::string_view op, std::string_view text) const {
    return base::Error::New(base::Sprintf("%s %s: %s", op, Describe(), text));
  }

  base::UniqueFd fd_;
  std::string network_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<base::Clock::time_point> deadline_;
};

// Negative turns probes off, zero turns them on with the system's timings, and positive sets both
// idle time and interval in whole seconds, at least 1: 200 ms becomes 1, 1500 ms also 1.
void SetKeepAlive(int fd, std::chrono::nanoseconds keep_alive) {
  int on = keep_alive >= std::chrono::nanoseconds::zero() ? 1 : 0;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (keep_alive > std::chrono::nanoseconds::zero()) {
    int secs = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

}  // namespace

base::Error WaitFd(int fd, short events, std::optional<base::Clock::time_point> deadline,
                   const base::Context* ctx, std::string_view op, std::string_view what) {
  for (;;) {
    if (ctx != nullptr && ctx->Done()) {
      if (base::Is(ctx->Err(), base::DeadlineExceeded())) {
        return base::Error::Wrap(base::Sprintf("%s %s: i/o timeout", op, what), ErrIOTimeout());
      }
      return base::Error::Wrap(base::Sprintf("%s %s: operation was canceled", op, what),
                               base::Canceled());
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (deadline) {
      // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounding down would report a
      // timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return base::Error::Wrap(base::Sprintf("%s %s: i/o timeout", op, what), ErrIOTimeout());
      }
      // With a context the wait is capped at one slice so cancellation is noticed: 300 ms left
      // polls for 20 ms. Without one it polls the full 300.
      if (ctx == nullptr || left < wait) wait = left;
    } else if (ctx == nullptr) {
      wait = std::chrono::milliseconds(-1);
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    // Errors and hang-ups also count as ready; the caller finds out which by repeating its call or
    // reading SO_ERROR.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) {
      return base::Error::New(base::Sprintf("%s %s: poll: %s", op, what, ErrnoText(errno)));
    }
  }
}

base::Error ReadFull(Conn& conn, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) return n.error();
    // Lets callers tell a stream that ended cleanly before the first byte from one cut off midway.
    if (*n == 0) return base::Error::New(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

// Brackets are removed from the host: "[::1]:80" gives "::1" and "80", while a bare "::1:80" is
// refused as ambiguous. The port is not checked and may be empty.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missing_port = [&] {
    return base::Fail(base::Errorf("address %s: missing port in address", address));
  };
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return base::Fail(base::Errorf("address %s: missing ']' in address", address));
    }
    if (end + 1 >= address.size() || address[end + 1] != ':') return missing_port();
    return std::pair{std::string(address.substr(1, end - 1)), std::string(address.substr(end + 2))};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing_port();
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return base::Fail(base::Errorf("address %s: too many colons in address", address));
  }
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// The descriptor must already be non-blocking; otherwise recv and send would block by themselves
// and the deadline would not be consulted.
std::unique_ptr<Conn> NewSocketConn(base::UniqueFd fd, std::string network, std::string remote) {
  return std::make_unique<SocketConn>(std::move(fd), std::move(network), std::move(remote));
}

base::Result<std::unique_ptr<Conn>> TCPDialer::DialContext(const base::Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address) {
  auto fail = [&](std::string_view text) {
    return base::Fail(base::Errorf("dial %s %s: %s", network, address, text));
  };
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return fail(base::Sprintf("unknown network %s", network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return base::Fail(base::Errorf("dial %s %s: %w", network, address, hp.error()));
  auto [host, port] = *hp;

  // The earlier limit wins, and it covers the lookup and all connection attempts together, not
  // each one separately.
  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (options_.timeout > std::chrono::nanoseconds::zero()) {
    auto own = base::Clock::now() + options_.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  uint16_t port_number = 0;
  {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // Only a complete decimal number that fits 16 bits passes: "http", "80x" and "65536" are all
    // refused.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
      return fail(base::Sprintf("lookup %s/%s: unknown port", network, port));
    }
  }
  auto addresses = LookupHost(ctx, host, port_number, family, deadline);
  if (!addresses) return fail(addresses.error().Message());

  base::Error last;
  for (const SocketAddress& candidate : *addresses) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&candidate.addr);
    base::UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
      last = base::Errorf("dial %s %s: socket: %s", network, address, ErrnoText(errno));
      continue;
    }
    std::string remote = FormatAddr(sa);
    // Needed before connect, which then returns EINPROGRESS at once and leaves the waiting to
    // WaitFd.
    SetNonBlocking(fd.Get());
    int r = ::connect(fd.Get(), sa, candidate.len);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      if (auto werr = WaitFd(fd.Get(), POLLOUT, deadline, &ctx, "dial",
                             base::Sprintf("%s %s", network, remote))) {
        // Ends the whole dial, because the remaining candidates share the same deadline and
        // context.
        return base::Fail(werr);
      }
      socklen_t len = sizeof err;
      // A socket becomes writable when connecting fails too; SO_ERROR replaces EINPROGRESS with
      // the real outcome, 0 on success.
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      last = base::Errorf("dial %s %s: connect: %s", network, remote, ErrnoText(err));
      continue;
    }
    SetKeepAlive(fd.Get(), options_.keep_alive);
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return NewSocketConn(std::move(fd), std::string(network), remote);
  }
  // Reached without an error only when the lookup gave no addresses; otherwise the last
  // candidate's failure is reported.
  if (!last) last = base::Errorf("dial %s %s: no suitable address", network, address);
  return base::Fail(last);
}

}  // namespace platform::http::transport
