// A small outbound HTTP client transport over libcurl. Its connections can be
// opened by a supplied dialer (for example through a proxy) instead of
// directly.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/header.h"
#include "platform/http/transport/dialer.h"

namespace platform::http::transport {

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
};

struct OutboundResponse {
  int status_code = 0;
  Header header;
  std::string body;
};

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Every later connection is opened by `dialer`; null goes back to direct
  // connections.
  void SetDialContext(std::shared_ptr<ContextDialer> dialer);
  std::shared_ptr<ContextDialer> DialContext() const;

  // Sends the request and reads the whole response. The context bounds and
  // cancels the exchange. Failures read `<Method> "<url>": <cause>` and wrap
  // the cause (a dialer's error stays reachable).
  base::Result<OutboundResponse> RoundTrip(const base::Context& ctx,
                                           const OutboundRequest& request) const;

  // True for the process-wide shared transport.
  bool IsShared() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ContextDialer> dialer_;
};

// The process-wide shared transport. Changing how it connects would change
// every user of it, so code that needs its own dialer makes its own transport.
Transport& DefaultTransport();

}  // namespace platform::http::transport
