// Where a service's API answers for a region: partition rules, FIPS and
// dual-stack variants, the few services with global or prefixed hosts, and
// the configured overrides. The rules are those of the official SDKs'
// endpoint rule sets for the services this client calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::aws {

struct Config;
struct ServiceInfo;

struct Partition {
  std::string_view ID;                  // "aws", "aws-cn", "aws-us-gov", ...
  std::string_view DNSSuffix;           // "amazonaws.com", "amazonaws.com.cn", ...
  std::string_view DualStackDNSSuffix;  // "api.aws", ...
  bool SupportsFIPS = false;
  bool SupportsDualStack = false;
  // The region that the partition's global endpoints are signed for.
  std::string_view ImplicitGlobalRegion;
};

// The partition a region belongs to (the commercial one for unknown names).
Partition PartitionForRegion(std::string_view region);

// The regions whose STS calls go to the global endpoint with
// sts_regional_endpoints = legacy.
bool IsLegacyGlobalSTSRegion(std::string_view region);

struct ResolvedEndpoint {
  // scheme://host[:port][/base path], without a trailing slash.
  std::string URL{};
  std::string SigningRegion{};
  std::string SigningName{};
  // Whether the URL came from a configured override (host prefixes such as
  // TwinMaker's "api." are then not added).
  bool Overridden = false;
};

// Resolves the endpoint of `service` in `cfg.Region`, honouring the overrides
// and endpoint variants in `cfg`. Fails when no region is configured for a
// regional service, an override is not a usable URL, FIPS or dual-stack is
// asked for together with an override, or the region's partition has no
// endpoint of the asked-for variant.
base::Result<ResolvedEndpoint> ResolveEndpoint(const Config& cfg, const ServiceInfo& service);

}  // namespace platform::aws
