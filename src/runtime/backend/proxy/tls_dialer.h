// The TLS connection to the secure SOCKS proxy: mutual authentication with a
// client key pair, a private trust pool and TLS 1.3 at least.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "platform/http/transport/dialer.h"
#include "runtime/config/halvern_cfg.h"

namespace runtime::backend::proxy {

struct TLSDialOptions {
  std::chrono::nanoseconds timeout{0};     // the whole dial, TLS handshake included
  std::chrono::nanoseconds keep_alive{0};  // of the TCP connection under TLS
};

// Builds the TLS settings from the PEM values of `cfg` when it has root
// certificates as values, else from the files it names. Errors never quote
// the key material.
base::Result<std::shared_ptr<platform::http::transport::ContextDialer>> NewTLSDialer(
    const config::ClientCfg& cfg, TLSDialOptions options);

}  // namespace runtime::backend::proxy
