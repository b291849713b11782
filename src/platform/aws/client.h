// The engine under every service client: builds the wire request of one
// operation for the service's protocol, resolves the endpoint, signs, sends
// through the shared transport with the standard retries, and turns error
// answers into the SDKs' error values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"
#include "platform/aws/endpoint_resolution.h"
#include "platform/aws/http.h"
#include "platform/aws/metrics.h"
#include "platform/aws/retry.h"
#include "platform/aws/sigv4.h"

namespace platform::aws {

enum class Protocol { kJson, kRestJson, kQuery };

// Static facts about one AWS service, from its API model.
struct ServiceInfo {
  std::string_view ServiceID;       // as in error texts: "amp", "Elasticsearch Service"
  std::string_view EndpointPrefix;  // host label: "aps", "es", ...
  std::string_view SigningName;     // SigV4 service name
  Protocol Wire{};
  std::string_view JsonVersion;   // "1.0" / "1.1" for kJson
  std::string_view TargetPrefix;  // X-Amz-Target prefix for kJson
  std::string_view APIVersion;    // Version parameter for kQuery
};

// One operation call, already serialised by the service client.
struct OperationRequest {
  std::string Name{};
  std::string Method = "POST";
  // Escaped path below the endpoint, starting with "/".
  std::string Path = "/";
  // Unescaped query pairs (rest-json).
  std::vector<std::pair<std::string, std::string>> Query{};
  // JSON body (json, rest-json); empty means none for rest-json GETs.
  std::string Body{};
  // Unescaped form parameters besides Action and Version (query protocol).
  std::vector<std::pair<std::string, std::string>> Params{};
  // Host label prefix such as "api." (not used with endpoint overrides).
  std::string HostPrefix{};
  // Sent without credentials or signature (e.g. AssumeRoleWithWebIdentity).
  bool Anonymous = false;
};

class ServiceClient {
 public:
  ServiceClient(Config cfg, const ServiceInfo& service);

  // Runs the operation; a result is always a 2xx answer. Errors are
  // OperationError values wrapping the cause.
  base::Result<HttpResponse> Invoke(const base::Context& ctx, const OperationRequest& op) const;

  // The error for an answer whose body cannot be read.
  base::Error DeserializationError(std::string_view operation, const HttpResponse& resp,
                                   std::string_view detail) const;

  const Config& config() const { return cfg_; }
  const ServiceInfo& service() const { return service_; }

 private:
  // One run of Invoke: its attempts and the retries between them.
  class Call;

  // The secrets one attempt used, so that an answer echoing them can be
  // scrubbed before it becomes an error text.
  struct Secrets {
    std::string access_key_id, secret_key, session_token, signature;
  };
  // One exchange: the operation's request on the wire, signed unless the
  // operation is anonymous, and the answer of any status.
  base::Result<HttpResponse> Attempt(const base::Context& ctx, const OperationRequest& op,
                                     const ResolvedEndpoint& ep, Secrets& secrets) const;
  // The operation's request in the service's protocol, not yet signed.
  HttpRequest WireRequest(const OperationRequest& op, const ResolvedEndpoint& ep) const;
  // Signs `req` with the configuration's credentials and notes in `secrets`
  // what it used.
  base::Error Sign(const base::Context& ctx, HttpRequest& req, const ResolvedEndpoint& ep,
                   Secrets& secrets) const;
  static void Scrub(std::string& text, const Secrets& secrets);

  Config cfg_;
  ServiceInfo service_;
  // Where the service answers (or why that cannot be known): a function of
  // the configuration, so resolved once for all of the client's calls.
  base::Result<ResolvedEndpoint> endpoint_;
  ClientMetrics* metrics_;
  std::shared_ptr<ClockOffset> offset_;
  // Standard mode's quota: the client's own, as with the SDKs' per-client
  // retryers. A client serves one fetcher call, so one account's throttling
  // spends nothing of another account's retries, nor of the next request's.
  std::shared_ptr<RetryQuota> quota_;
  std::shared_ptr<AdaptiveRateLimiter> limiter_;  // adaptive mode only
};

// Retry classification, exposed for tests: throttling codes, transient codes,
// 5xx statuses, and 429.
bool IsRetryableResponse(int status, std::string_view code);
// Throttling: the throttling codes, and 429.
bool IsThrottlingResponse(int status, std::string_view code);

}  // namespace platform::aws
