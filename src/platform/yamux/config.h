// Settings of a yamux session. The defaults are the ones the plugin
// handshake uses for its multiplexed connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/yamux/frame.h"

namespace platform::yamux {

// Receives the session's own diagnostics; level is "error" or "warn".
using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

struct Config {
  // Streams opened by the peer and not yet accepted; further ones are reset.
  int accept_backlog = 256;
  bool enable_keep_alive = true;
  std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(30);
  // How long one frame may wait to be written before the session fails; also
  // how long a ping waits for its answer.
  std::chrono::steady_clock::duration connection_write_timeout = std::chrono::seconds(10);
  // Receive credit each stream grants its peer; at least the initial window.
  uint32_t max_stream_window_size = kInitialStreamWindow;
  // An opened stream that the peer has not acknowledged by then ends the
  // session. Zero turns this and the close timeout off.
  std::chrono::steady_clock::duration stream_open_timeout = std::chrono::seconds(75);
  // A stream closed locally that the peer has not closed by then is reset.
  std::chrono::steady_clock::duration stream_close_timeout = std::chrono::seconds(300);
  LogFunc log;
};

base::Error VerifyConfig(const Config& config);

}  // namespace platform::yamux
