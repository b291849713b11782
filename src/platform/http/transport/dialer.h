// Outbound stream connections and the dialers that open them. A dialer may
// open its connections directly or through something in between (a proxy), so
// an outbound HTTP transport takes a dialer rather than opening sockets.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace platform::http::transport {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads what is available, at most buf.size() bytes; 0 at the end of the
  // stream. Fails with "i/o timeout" once the deadline has passed.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual base::Error Write(std::string_view data) = 0;
  // Read and Write fail with "i/o timeout" after `deadline`; none by default.
  virtual void SetDeadline(std::optional<base::Clock::time_point> deadline) = 0;
  // Ends the stream in both directions and wakes blocked calls; safe from any
  // thread and more than once. The socket is freed when the Conn is.
  virtual void Close() = 0;
  // For a connection that is a plain socket with nothing buffered: hands the
  // socket to the caller, who then owns it, and leaves this Conn empty.
  // None when the stream is transformed (e.g. encrypted) and cannot be
  // handed out.
  virtual base::UniqueFd ReleaseFd() { return {}; }
  virtual std::string RemoteAddr() const = 0;
};

// Reads exactly buf.size() bytes; an early end of the stream is "EOF"
// ("unexpected EOF" after a part was read).
base::Error ReadFull(Conn& conn, std::span<char> buf);

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> Dial(std::string_view network,
                                                   std::string_view address) = 0;
};

// A dialer whose dials can be cancelled and bounded by a context.
class ContextDialer : public Dialer {
 public:
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) = 0;
  base::Result<std::unique_ptr<Conn>> Dial(std::string_view network,
                                           std::string_view address) override {
    return DialContext(base::Context::Background(), network, address);
  }
};

struct TCPDialOptions {
  // Bound on the whole dial (all addresses of the name); zero for none.
  std::chrono::nanoseconds timeout{0};
  // Idle time before keep-alive probes and between them; zero keeps the
  // system's values, negative turns keep-alive off.
  std::chrono::nanoseconds keep_alive{0};
};

// Splits "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The socket-level dialer: "tcp", "tcp4" or "tcp6".
class TCPDialer final : public ContextDialer {
 public:
  explicit TCPDialer(TCPDialOptions options = {}) : options_(options) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override;

 private:
  TCPDialOptions options_;
};

// A Conn over a connected socket, which it owns.
std::unique_ptr<Conn> NewSocketConn(base::UniqueFd fd, std::string network, std::string remote);

// Waits until `fd` is ready for `events` (poll flags), the deadline passes
// ("i/o timeout") or `ctx` is done. `op` names the operation in errors.
base::Error WaitFd(int fd, short events, std::optional<base::Clock::time_point> deadline,
                   const base::Context* ctx, std::string_view op, std::string_view what);

}  // namespace platform::http::transport
