// A yamux session over a connected stream socket: multiplexes any number of
// streams, opened by either side, with per-stream flow control, keep-alive
// pings and go-away. The server side accepts the streams a client opens; a
// session of either role can also open streams of its own.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/yamux/config.h"
#include "platform/yamux/stream.h"

namespace platform::yamux {

namespace internal {
class SessionCore;
}  // namespace internal

enum class Role {
  kClient,  // opens odd stream IDs
  kServer,  // opens even stream IDs
};

class Session {
 public:
  // Starts a session on `fd`, a connected stream socket whose ownership passes
  // to the session (it is closed on failure too).
  static base::Result<std::unique_ptr<Session>> Server(base::UniqueFd fd, Config config = {});
  static base::Result<std::unique_ptr<Session>> Client(base::UniqueFd fd, Config config = {});
  static base::Result<std::unique_ptr<Session>> Start(Role role, base::UniqueFd fd, Config config);

  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next stream the peer opened; acknowledges it to the peer. Fails with
  // SessionShutdown() once the session has ended, or with ctx's error.
  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  // Opens a new stream. Fails with RemoteGoAway() after the peer's go-away.
  base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx);

  // Round-trip time of one ping; Timeout() when no answer comes within the
  // connection write timeout.
  base::Result<std::chrono::steady_clock::duration> Ping();
  // Tells the peer that no further streams will be accepted; streams the
  // peer opens from now on are reset. Existing streams go on.
  base::Error GoAway();

  // Ends the session: frames already queued are still written, then the
  // connection is shut down and closed; every stream fails with
  // SessionShutdown(). Safe to call more than once, but not from a callback
  // registered on Done() (which runs on one of the session's own tasks).
  base::Error Close();
  bool IsClosed() const;
  // Open streams, accepted or not.
  size_t NumStreams() const;
  // Done once the session has ended, for whatever reason; Cause() says why
  // (SessionShutdown() after Close, the connection's error, KeepAliveTimeout(),
  // a protocol error, ...).
  base::Context Done() const;

 private:
  explicit Session(std::shared_ptr<internal::SessionCore> core);
  std::shared_ptr<internal::SessionCore> core_;
};

}  // namespace platform::yamux
