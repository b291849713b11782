// The HTTP transport behind every AWS call: one process-wide libcurl client
// whose transfers all run on one event-loop thread, keeping connections alive
// per endpoint and sharing TLS sessions and the DNS cache. A caller on a fiber
// waits for its answer suspended; a transfer stops as soon as the caller's
// context is done.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform::aws {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // Absolute URL: scheme, host, optional port, escaped path and query.
  std::string url{};
  HeaderList headers{};
  std::string body{};
  // Zero means "no limit of our own" (the context's deadline still applies).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
  // A PEM file of trusted certificate authorities instead of the system's.
  std::string ca_bundle{};
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case, in the order received.
  HeaderList headers{};
  std::string body{};

  // The first value of the header `name` (any case), or empty.
  std::string Header(std::string_view name) const;
};

// Why a request got no answer. Carried as the payload of transport errors so
// that the retry logic can tell a connection failure (worth another attempt)
// from a cancelled call.
struct TransportFailure {
  bool retryable = true;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and reads the whole answer. An answer with any status is
  // a result; only a transfer that got no complete answer is an error. When
  // `ctx` is done first, the error wraps the context's error.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

// The process-wide transport; created on first use and never destroyed.
std::shared_ptr<HttpClient> SharedHttpClient();

// Percent-encodes everything but the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - _ . ~), as AWS expects in paths and queries.
std::string UriEncode(std::string_view s, bool keep_slash = false);

}  // namespace platform::aws
