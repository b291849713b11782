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
#include "platform/aws/shared_config.h"

namespace platform::aws {

struct RetryOptions {
  // Attempts in all, the first one included.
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
};

struct LoadOptions {
  // The process environment unless set.
  base::LookupEnvFunc Env{};
  // The shared transport unless set.
  std::shared_ptr<HttpClient> HTTPClient{};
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
