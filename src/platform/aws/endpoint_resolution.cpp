#include "platform/aws/endpoint_resolution.h"

#include <array>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "platform/aws/client.h"
#include "platform/aws/config.h"

namespace platform::aws {

namespace {

// The partitions of the SDKs' partition table. Every one of them has FIPS
// and dual-stack endpoints today; the flags stay so that a partition without
// them is refused with the SDKs' errors rather than sent to a host that does
// not exist.
constexpr Partition kAws{"aws", "amazonaws.com", "api.aws", true, true, "us-east-1"};
constexpr Partition kAwsCn{"aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn", true,
                           true,     "cn-north-1"};
constexpr Partition kAwsUsGov{"aws-us-gov", "amazonaws.com", "api.aws", true,
                              true,         "us-gov-west-1"};
constexpr Partition kAwsIso{"aws-iso", "c2s.ic.gov", "api.aws.ic.gov", true, true, "us-iso-east-1"};
constexpr Partition kAwsIsoB{"aws-iso-b", "sc2s.sgov.gov", "api.aws.scloud", true,
                             true,        "us-isob-east-1"};
constexpr Partition kAwsIsoE{"aws-iso-e", "cloud.adc-e.uk", "api.cloud-aws.adc-e.uk", true,
                             true,        "eu-isoe-west-1"};
constexpr Partition kAwsIsoF{"aws-iso-f", "csp.hci.ic.gov", "api.aws.hci.ic.gov", true,
                             true,        "us-isof-south-1"};
constexpr Partition kAwsEusc{"aws-eusc", "amazonaws.eu", "api.amazonwebservices.eu",
                             true,       true,           "eusc-de-east-1"};

// Regions that answered only on the global STS endpoint before regional STS
// endpoints existed; "legacy" mode keeps sending them there.
constexpr std::array<std::string_view, 16> kLegacyGlobalSTSRegions = {
    "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
    "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
    "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
    "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2",
};

}  // namespace

Partition PartitionForRegion(std::string_view region) {
  // The partitions' pseudo regions for their global endpoints.
  if (region == "aws-cn-global") return kAwsCn;
  if (region == "aws-us-gov-global") return kAwsUsGov;
  if (region == "aws-iso-global") return kAwsIso;
  if (region == "aws-iso-b-global") return kAwsIsoB;
  if (region == "aws-iso-e-global") return kAwsIsoE;
  if (region == "aws-iso-f-global") return kAwsIsoF;
  if (base::HasPrefix(region, "cn-")) return kAwsCn;
  if (base::HasPrefix(region, "us-gov-")) return kAwsUsGov;
  if (base::HasPrefix(region, "us-isob-")) return kAwsIsoB;
  if (base::HasPrefix(region, "us-isof-")) return kAwsIsoF;
  if (base::HasPrefix(region, "us-iso-")) return kAwsIso;
  if (base::HasPrefix(region, "eu-isoe-")) return kAwsIsoE;
  if (base::HasPrefix(region, "eusc-de-")) return kAwsEusc;
  return kAws;
}

bool IsLegacyGlobalSTSRegion(std::string_view region) {
  for (std::string_view r : kLegacyGlobalSTSRegions) {
    if (r == region) return true;
  }
  return false;
}

namespace {

bool ValidHostLabel(std::string_view s) {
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

// The endpoint of a regional service by the rule sets' standard rules, with
// the special cases of the services we call.
base::Result<ResolvedEndpoint> Regional(const Config& cfg, const ServiceInfo& service,
                                        const std::string& region, ResolvedEndpoint ep) {
  const bool fips = cfg.UseFIPSEndpoint;
  const bool dualstack = cfg.UseDualStackEndpoint;
  const std::string prefix(service.EndpointPrefix);
  Partition p = PartitionForRegion(region);
  ep.SigningRegion = region;
  if (fips && dualstack) {
    if (!p.SupportsFIPS || !p.SupportsDualStack) {
      return base::Fail(base::Errorf(
          "FIPS and DualStack are enabled, but this partition does not support one or both "
          "(region %s, partition %s)",
          region, p.ID));
    }
    ep.URL = "https://" + prefix + "-fips." + region + "." + std::string(p.DualStackDNSSuffix);
  } else if (fips) {
    if (!p.SupportsFIPS) {
      return base::Fail(base::Errorf(
          "FIPS is enabled but this partition does not support FIPS (region %s, partition %s)",
          region, p.ID));
    }
    // In GovCloud the standard STS and Redshift endpoints are the FIPS
    // validated ones; there is no "-fips" host.
    if (p.ID == "aws-us-gov" && (prefix == "sts" || prefix == "redshift")) {
      ep.URL = "https://" + prefix + "." + region + ".amazonaws.com";
    } else {
      ep.URL = "https://" + prefix + "-fips." + region + "." + std::string(p.DNSSuffix);
    }
  } else if (dualstack) {
    if (!p.SupportsDualStack) {
      return base::Fail(base::Errorf(
          "DualStack is enabled but this partition does not support DualStack (region %s, "
          "partition %s)",
          region, p.ID));
    }
    ep.URL = "https://" + prefix + "." + region + "." + std::string(p.DualStackDNSSuffix);
  } else {
    ep.URL = "https://" + prefix + "." + region + "." + std::string(p.DNSSuffix);
  }
  return ep;
}

// Organizations has one endpoint per partition, signed for the partition's
// home region; FIPS in the commercial partition and GovCloud has its own
// fixed host, everything else follows the standard rules.
std::optional<ResolvedEndpoint> OrganizationsGlobal(const Config& cfg, const std::string& region,
                                                    ResolvedEndpoint ep) {
  Partition p = PartitionForRegion(region);
  auto fixed = [&](const std::string& host, std::string signing_region) {
    ep.URL = "https://" + host;
    ep.SigningRegion = std::move(signing_region);
    return ep;
  };
  if (cfg.UseDualStackEndpoint) return std::nullopt;
  if (cfg.UseFIPSEndpoint) {
    if (p.ID == "aws") return fixed("organizations-fips.us-east-1.amazonaws.com", "us-east-1");
    if (p.ID == "aws-us-gov") {
      return fixed("organizations.us-gov-west-1.amazonaws.com", "us-gov-west-1");
    }
    return std::nullopt;
  }
  if (p.ID == "aws") return fixed("organizations.us-east-1.amazonaws.com", "us-east-1");
  if (p.ID == "aws-cn")
    return fixed("organizations.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1");
  if (p.ID == "aws-us-gov") {
    return fixed("organizations.us-gov-west-1.amazonaws.com", "us-gov-west-1");
  }
  if (p.ID == "aws-iso") return fixed("organizations.us-iso-east-1.c2s.ic.gov", "us-iso-east-1");
  if (p.ID == "aws-iso-b") {
    return fixed("organizations.us-isob-east-1.sc2s.sgov.gov", "us-isob-east-1");
  }
  if (p.ID == "aws-iso-f") {
    return fixed("organizations.us-isof-south-1.csp.hci.ic.gov", "us-isof-south-1");
  }
  return std::nullopt;
}

}  // namespace

base::Result<ResolvedEndpoint> ResolveEndpoint(const Config& cfg, const ServiceInfo& service) {
  ResolvedEndpoint ep;
  ep.SigningName = std::string(service.SigningName);
  const std::string region = cfg.Region;

  std::string override_url;
  if (auto it = cfg.ServiceEndpoints.find(ServiceEnvKey(service.ServiceID));
      it != cfg.ServiceEndpoints.end() && !it->second.empty()) {
    override_url = it->second;
  } else if (!cfg.BaseEndpoint.empty()) {
    override_url = cfg.BaseEndpoint;
  }
  if (!override_url.empty()) {
    // As with the SDKs: a configured URL is used as it is, so asking for a
    // variant of it at the same time is a contradiction, not a preference.
    if (cfg.UseFIPSEndpoint) {
      return base::Fail(
          base::Error::New("Invalid Configuration: FIPS and custom endpoint are not supported"));
    }
    if (cfg.UseDualStackEndpoint) {
      return base::Fail(base::Error::New(
          "Invalid Configuration: Dualstack and custom endpoint are not supported"));
    }
    auto url = CleanOverride(override_url);
    if (!url) return base::Fail(url.error());
    ep.URL = std::move(*url);
    ep.Overridden = true;
    ep.SigningRegion = region.empty() ? "us-east-1" : region;
    return ep;
  }

  if (service.EndpointPrefix == "organizations") {
    // Without a region the commercial partition's endpoint is used.
    if (auto global = OrganizationsGlobal(cfg, region, ep)) return *global;
  }
  if (region.empty()) {
    return base::Fail(base::Error::New("an AWS region is required, but was not found"));
  }
  if (service.EndpointPrefix == "sts" && !cfg.UseFIPSEndpoint && !cfg.UseDualStackEndpoint &&
      (region == "aws-global" ||
       (cfg.STSLegacyGlobalEndpoint && IsLegacyGlobalSTSRegion(region)))) {
    ep.URL = "https://sts.amazonaws.com";
    ep.SigningRegion = "us-east-1";
    return ep;
  }
  if (!ValidHostLabel(region)) {
    return base::Fail(base::Errorf("invalid region %q", region));
  }
  return Regional(cfg, service, region, std::move(ep));
}

}  // namespace platform::aws
