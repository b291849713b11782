/*
 * Works out the URL a service is called at and the region and name its requests are signed with.
 * ResolveEndpoint tries its sources in a fixed order and returns the first that applies: a
 * configured override, the Organizations host of the partition, the global STS host, then the
 * regular host made of prefix, region and suffix. The helpers supply the DNS suffix and reject
 * overrides or regions that cannot form a usable URL. No state is kept between calls.
 */
#include "platform/aws/endpoints.h"

#include "base/format.h"
#include "base/strings.h"
#include "platform/aws/client.h"
#include "platform/aws/config.h"

namespace platform::aws {

// Each prefix ends in a dash, so "us-iso-" does not match "us-isob-east-1" and the order of the
// tests does not matter. The views point at string literals and stay valid for the whole program.
Partition PartitionForRegion(std::string_view region) {
  if (base::HasPrefix(region, "cn-")) return {"aws-cn", "amazonaws.com.cn"};
  if (base::HasPrefix(region, "us-gov-")) return {"aws-us-gov", "amazonaws.com"};
  if (base::HasPrefix(region, "us-isob-")) return {"aws-iso-b", "sc2s.sgov.gov"};
  if (base::HasPrefix(region, "us-isof-")) return {"aws-iso-f", "csp.hci.ic.gov"};
  if (base::HasPrefix(region, "us-iso-")) return {"aws-iso", "c2s.ic.gov"};
  if (base::HasPrefix(region, "eu-isoe-")) return {"aws-iso-e", "cloud.adc-e.uk"};
  return {"aws", "amazonaws.com"};
}

namespace {

bool ValidHostLabel(std::string_view s) {
  // 63 characters is the DNS limit for one label. The empty test must come first, because front()
  // and back() need a character.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> CleanOverride(std::string url) {
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    return base::Fail(base::Errorf("invalid endpoint URL %q: want an http or https URL", url));
  }
  size_t host_start = url.find("://") + 3;
  if (host_start >= url.size() || url[host_start] == '/') {
    return base::Fail(base::Errorf("invalid endpoint URL %q: no host", url));
  }
  if (url.find_first_of("?# \t\r\n") != std::string::npos) {
    return base::Fail(base::Errorf("invalid endpoint URL %q", url));
  }
  while (url.size() > host_start && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

base::Result<ResolvedEndpoint> ResolveEndpoint(const Config& cfg, const ServiceInfo& service) {
  ResolvedEndpoint ep;
  ep.SigningName = std::string(service.SigningName);
  const bool global_org = service.EndpointPrefix == "organizations";
  std::string region = cfg.Region;

  std::string override_url;
  // The service's own entry wins over BaseEndpoint; an empty entry counts as unset and falls
  // through to it.
  if (auto it = cfg.ServiceEndpoints.find(ServiceEnvKey(service.ServiceID));
      it != cfg.ServiceEndpoints.end() && !it->second.empty()) {
    override_url = it->second;
  } else if (!cfg.BaseEndpoint.empty()) {
    override_url = cfg.BaseEndpoint;
  }
  if (!override_url.empty()) {
    auto url = CleanOverride(override_url);
    if (!url) return base::Fail(url.error());
    ep.URL = std::move(*url);
    ep.Overridden = true;
    // An override works without a region, but a signature still needs one, hence the default.
    ep.SigningRegion = region.empty() ? "us-east-1" : region;
    return ep;
  }

  if (global_org) {
    // One endpoint per partition, signed for that partition's home region.
    Partition p = PartitionForRegion(region);
    // The signing region can differ from the configured one: cn-north-1 gives cn-northwest-1. An
    // empty region falls in the "aws" partition and gives us-east-1, which is why this branch
    // stands before the check for a missing region.
    std::string home = p.ID == "aws-cn"       ? "cn-northwest-1"
                       : p.ID == "aws-us-gov" ? "us-gov-west-1"
                       : p.ID == "aws"        ? "us-east-1"
                                              : region;
    if (home.empty()) home = "us-east-1";
    ep.URL = "https://organizations." + home + "." + std::string(p.DNSSuffix);
    ep.SigningRegion = home;
    return ep;
  }
  if (region.empty()) {
    return base::Fail(base::Error::New("an AWS region is required, but was not found"));
  }
  // Must precede the regular rule: "aws-global" is a valid host label and would otherwise become
  // sts.aws-global.amazonaws.com.
  if (service.EndpointPrefix == "sts" && region == "aws-global") {
    ep.URL = "https://sts.amazonaws.com";
    ep.SigningRegion = "us-east-1";
    return ep;
  }
  // The region becomes part of the host name, where a dot or slash would change which host is
  // called.
  if (!ValidHostLabel(region)) {
    return base::Fail(base::Errorf("invalid region %q", region));
  }
  Partition p = PartitionForRegion(region);
  ep.URL = "https://" + std::string(service.EndpointPrefix) + "." + region + "." +
           std::string(p.DNSSuffix);
  ep.SigningRegion = region;
  return ep;
}

}  // namespace platform::aws
