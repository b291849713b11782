/*
 * Checks session settings before use and returns the first violated rule, or the null error when
 * all pass. The keep-alive interval counts only while keep-alives are enabled; the stream open and
 * close timeouts are not checked, since zero is a valid setting.
 */
#include "platform/yamux/config.h"

#include "base/format.h"

namespace platform::yamux {

base::Error VerifyConfig(const Config& config) {
  if (config.accept_backlog <= 0) return base::Error::New("backlog must be positive");
  if (config.enable_keep_alive && config.keep_alive_interval <= std::chrono::seconds(0)) {
    return base::Error::New("keep-alive interval must be positive");
  }
  if (config.connection_write_timeout <= std::chrono::seconds(0)) {
    return base::Error::New("connection write timeout must be positive");
  }
  if (config.max_stream_window_size < kInitialStreamWindow) {
    return base::Errorf("max stream window size must be at least %d", kInitialStreamWindow);
  }
  return {};
}

}  // namespace platform::yamux
