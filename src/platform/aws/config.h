// The AWS configuration every client is built from, and its default loading:
// region, credentials and endpoint overrides from the environment and the
// shared files, as the official SDKs resolve them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "platform/aws/credentials.h"
#include "platform/aws/http.h"
#include "platform/aws/metrics.h"
#include "platform/aws/retry.h"
#include "platform/aws/shared_config.h"
#include "platform/aws/sigv4.h"

namespace platform::aws {

struct RetryOptions {
  // AWS_RETRY_MODE or the profile's retry_mode.
  RetryMode Mode = RetryMode::kStandard;
  // Attempts in all, the first one included (AWS_MAX_ATTEMPTS or the
  // profile's max_attempts). A retry for a skewed clock is not counted.
  int MaxAttempts = 3;
  // The n-th retry waits a random time below min(MaxBackoff, BaseDelay * 2^(n-1)).
  std::chrono::milliseconds BaseDelay{1000};
  std::chrono::milliseconds MaxBackoff{20000};
};

// A copyable value; copies share the credentials provider and the transport.
struct Config {
  std::string Region{};
  CredentialsProviderPtr Credentials{};
  std::shared_ptr<HttpClient> HTTPClient{};
  RetryOptions Retry{};

  // Endpoint overrides, already resolved by precedence at load time: a URL
  // for every API (all services) and URLs by service, keyed by the service's
  // environment key (e.g. "ELASTICSEARCH_SERVICE", see ServiceEnvKey).
  std::string BaseEndpoint{};
  std::map<std::string, std::string> ServiceEndpoints{};

  // Endpoint variants for every service: FIPS 140 validated endpoints
  // (AWS_USE_FIPS_ENDPOINT / use_fips_endpoint) and dual-stack IPv4+IPv6
  // endpoints (AWS_USE_DUALSTACK_ENDPOINT / use_dualstack_endpoint).
  bool UseFIPSEndpoint = false;
  bool UseDualStackEndpoint = false;

  // AWS_STS_REGIONAL_ENDPOINTS / sts_regional_endpoints: "legacy" sends STS
  // calls of the regions that had no regional endpoint before 2019 to the
  // global endpoint (sts.amazonaws.com); "regional", the default, never does.
  bool STSLegacyGlobalEndpoint = false;

  // Trusted certificate authorities for HTTPS (AWS_CA_BUNDLE or the
  // profile's ca_bundle); the system's when empty.
  std::string CABundle{};

  // Signing time; a seam for tests.
  std::function<WallClock::time_point()> Now = [] { return WallClock::now(); };

  // The profile the configuration was loaded from and the shared files, for
  // providers that read them later.
  std::string Profile{};
  std::shared_ptr<const SharedConfig> Shared{};

  // Where calls are counted; the process-wide families when empty.
  std::shared_ptr<ClientMetrics> Metrics{};
  // Sees every attempt; nothing when empty.
  std::shared_ptr<CallObserver> Observer{};
  // Told what the client works around (a token cache it cannot write to);
  // nothing when empty.
  std::shared_ptr<WarningObserver> Warnings{};
  // The endpoints' clock offsets, one per endpoint host, shared by every
  // client made from this configuration; a client without a table keeps an
  // offset of its own.
  std::shared_ptr<ClockOffsets> TimeOffsets{};
  // Adaptive mode: the rate limiters shared by the clients made from this
  // configuration, one per service, region and RateLimitScope (the account
  // the clients act in; empty for the configuration's own). A client without
  // a table keeps a limiter of its own.
  std::shared_ptr<AdaptiveRateLimiters> RateLimiters{};
  std::string RateLimitScope{};
};

struct LoadOptions {
  // The process environment unless set.
  base::LookupEnvFunc Env{};
  // The shared transport unless set.
  std::shared_ptr<HttpClient> HTTPClient{};
  // Set on the configuration; also told, once per process, which provider
  // of the default chain produced the first credentials.
  std::shared_ptr<CallObserver> Observer{};
  // Set on the configuration before its credentials chain is built.
  std::shared_ptr<WarningObserver> Warnings{};
};

// Loads the default configuration. Fails for a malformed shared file, a
// profile named by AWS_PROFILE that exists in neither file, or a malformed
// setting. Missing files are fine. Credentials are not resolved here: the
// chain runs on first use.
base::Result<Config> LoadDefaultConfig(const LoadOptions& options = {});

// "Elasticsearch Service" -> "ELASTICSEARCH_SERVICE": upper case, spaces to
// underscores, as in AWS_ENDPOINT_URL_<KEY>.
std::string ServiceEnvKey(std::string_view service_id);

}  // namespace platform::aws
