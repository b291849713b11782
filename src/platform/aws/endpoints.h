// Where a service's API answers for a region: partition rules, the few
// services with global or prefixed hosts, and the configured overrides.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::aws {

struct Config;
struct ServiceInfo;

struct Partition {
  std::string_view ID;         // "aws", "aws-cn", "aws-us-gov", ...
  std::string_view DNSSuffix;  // "amazonaws.com", "amazonaws.com.cn", ...
};

// The partition a region belongs to (the commercial one for unknown names).
Partition PartitionForRegion(std::string_view region);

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
// in `cfg`. Fails when no region is configured for a regional service or an
// override is not a usable URL.
base::Result<ResolvedEndpoint> ResolveEndpoint(const Config& cfg, const ServiceInfo& service);

}  // namespace platform::aws
