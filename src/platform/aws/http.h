// The HTTP transport behind every AWS call: one process-wide libcurl client
// whose transfers run on one event-loop thread per core, keeping connections
// alive per endpoint, resuming TLS sessions per endpoint and looking up host
// names without a thread per lookup. A caller on a fiber waits for its answer
// suspended; a transfer stops as soon as the caller's context is done.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/dns_resolver.h"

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

struct TransportOptions {
  // Event loops running transfers; zero means one per hardware thread (at
  // most eight).
  uint32_t loops = 0;
  // New TLS connections each loop starts per 20 ms; zero means the default.
  size_t max_new_connections_per_loop = 0;
  // Meters new plain HTTP connections as TLS ones are (for tests: plain
  // connections cost next to nothing and are otherwise never held back).
  bool meter_plain_connections = false;
  // A loop counts as busy over a window in which it waited for events less
  // than this share of it; zero means a tenth. (Tests set it above 1 so that
  // a transfer whose endpoint has one running is always held back.)
  double idle_share_to_grow = 0;
  // How long a connection may take to set up when a request sets no time of
  // its own; zero means 10 s. A transfer held back for a connection waits no
  // longer than this.
  std::chrono::milliseconds connect_timeout{0};
  // Where host names are looked up (the system's configuration by default).
  DnsResolverOptions dns{};
};

// The process-wide transport; created on first use and never destroyed.
std::shared_ptr<HttpClient> SharedHttpClient();

// A transport of its own, for tests that need other options; it must outlive
// its requests, and its loops' threads live until exit.
std::shared_ptr<HttpClient> NewHttpClient(TransportOptions options);

// Percent-encodes everything but the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - _ . ~), as AWS expects in paths and queries.
std::string UriEncode(std::string_view s, bool keep_slash = false);

}  // namespace platform::aws
