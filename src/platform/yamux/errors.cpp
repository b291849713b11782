/*
 * Defines the sentinel errors through one macro, which expands to an accessor per error. Each
 * accessor returns a reference to the same object on each call, so callers can match a returned
 * error against it.
 */
#include "platform/yamux/errors.h"

namespace platform::yamux {

// The function-local static is built on first use, and the language makes that thread-safe. It
// also avoids depending on initialisation order between source files.
#define YAMUX_SENTINEL(name, text)                         \
  const base::Error& name() {                              \
    static const base::Error err = base::Error::New(text); \
    return err;                                            \
  }

YAMUX_SENTINEL(InvalidVersion, "invalid protocol version")
YAMUX_SENTINEL(InvalidMsgType, "invalid msg type")
YAMUX_SENTINEL(SessionShutdown, "session shutdown")
YAMUX_SENTINEL(StreamsExhausted, "streams exhausted")
YAMUX_SENTINEL(DuplicateStream, "duplicate stream initiated")
YAMUX_SENTINEL(InvalidStreamID, "invalid stream ID")
YAMUX_SENTINEL(RecvWindowExceeded, "recv window exceeded")
YAMUX_SENTINEL(Timeout, "i/o deadline reached")
YAMUX_SENTINEL(StreamClosed, "stream closed")
YAMUX_SENTINEL(StreamReset, "stream reset")
YAMUX_SENTINEL(RemoteGoAway, "remote end is not accepting connections")
YAMUX_SENTINEL(ConnectionWriteTimeout, "connection write timeout")
YAMUX_SENTINEL(KeepAliveTimeout, "keepalive timeout")
YAMUX_SENTINEL(StreamOpenTimeout, "stream open timeout")
YAMUX_SENTINEL(RemoteProtocolError, "remote reported a protocol error")
YAMUX_SENTINEL(RemoteInternalError, "remote reported an internal error")

#undef YAMUX_SENTINEL

}  // namespace platform::yamux
