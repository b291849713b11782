// Joins a yamux stream to a file descriptor (typically one end of a
// socketpair whose other end a local server reads): bytes flow both ways
// until both directions have ended.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/yamux/stream.h"

namespace platform::yamux {

// Copies stream -> fd and fd -> stream on two tasks and returns when both
// directions have ended. The end of one direction is passed on as a
// half-close (the peer's FIN becomes shutdown(fd, SHUT_WR); end of file on
// fd becomes CloseWrite). A failure on either side aborts both: the stream
// is reset and fd shut down. The stream is closed on return; fd stays open
// for the caller to close. Returns the first failure, or the null error when
// both directions ended cleanly.
base::Error Pump(Stream& stream, int fd);

// A connected socketpair for handing a stream to a local server: `pump_fd`
// (blocking) is for Pump, `server_fd` is non-blocking, as event-driven
// servers such as gRPC's expect of a descriptor they are given (a blocking
// one is never read). Both are close-on-exec.
struct BridgeFds {
  base::UniqueFd pump_fd;
  base::UniqueFd server_fd;
};
base::Result<BridgeFds> NewBridgeSocketPair();

}  // namespace platform::yamux
