/*
 * Derives, for each service descriptor, the regions the service is offered in, with display name
 * and endpoint. The fixed list of regions is crossed with the descriptors once, on first use, and
 * callers then share the one finished table. Regions keep the order of the fixed list, whatever
 * order a descriptor names them in.
 */
#include "app/client/aws/region_table.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "app/client/aws/service_descriptors.h"

namespace app::client::aws {

namespace {

// The views point at string literals, which last as long as the program, so entries can be
// constexpr and own nothing.
struct RegionName {
  std::string_view id;
  std::string_view name;
};

// Every region any service is offered in, in ascending order of code.
constexpr RegionName kAllRegions[] = {
    {"af-south-1", "Africa (Cape Town)"},
    {"ap-east-1", "Asia Pacific (Hong Kong)"},
    {"ap-east-2", "Asia Pacific (Taipei)"},
    {"ap-northeast-1", "Asia Pacific (Tokyo)"},
    {"ap-northeast-2", "Asia Pacific (Seoul)"},
    {"ap-northeast-3", "Asia Pacific (Osaka)"},
    {"ap-south-1", "Asia Pacific (Mumbai)"},
    {"ap-south-2", "Asia Pacific (Hyderabad)"},
    {"ap-southeast-1", "Asia Pacific (Singapore)"},
    {"ap-southeast-2", "Asia Pacific (Sydney)"},
    {"ap-southeast-3", "Asia Pacific (Jakarta)"},
    {"ap-southeast-4", "Asia Pacific (Melbourne)"},
    {"ap-southeast-5", "Asia Pacific (Malaysia)"},
    {"ap-southeast-6", "Asia Pacific (New Zealand)"},
    {"ap-southeast-7", "Asia Pacific (Thailand)"},
    {"ca-central-1", "Canada (Central)"},
    {"ca-west-1", "Canada West (Calgary)"},
    {"eu-central-1", "Europe (Frankfurt)"},
    {"eu-central-2", "Europe (Zurich)"},
    {"eu-north-1", "Europe (Stockholm)"},
    {"eu-south-1", "Europe (Milan)"},
    {"eu-south-2", "Europe (Spain)"},
    {"eu-west-1", "Europe (Ireland)"},
    {"eu-west-2", "Europe (London)"},
    {"eu-west-3", "Europe (Paris)"},
    {"il-central-1", "Israel (Tel Aviv)"},
    {"me-central-1", "Middle East (UAE)"},
    {"me-south-1", "Middle East (Bahrain)"},
    {"mx-central-1", "Mexico (Central)"},
    {"sa-east-1", "South America (Sao Paulo)"},
    {"us-east-1", "US East (N. Virginia)"},
    {"us-east-2", "US East (Ohio)"},
    {"us-gov-east-1", "AWS GovCloud (US-East)"},
    {"us-gov-west-1", "AWS GovCloud (US-West)"},
    {"us-west-1", "US West (N. California)"},
    {"us-west-2", "US West (Oregon)"},
};

// Every region of the table lies in the aws or aws-us-gov partition, both of
// which use this public DNS suffix.
constexpr std::string_view kDnsSuffix = "amazonaws.com";

RegionTable Build() {
  RegionTable table;
  for (const auto& svc : ServiceDescriptors()) {
    // The entry is created before any region is tested, so a service none of whose regions match
    // still has a key, with an empty list.
    auto& regions = table[std::string(svc.id)];
    for (const auto& r : kAllRegions) {
      // An empty region list in the descriptor means every region of the table. A descriptor's
      // region that is missing from kAllRegions yields no row, so a new region has to be added
      // there first.
      if (!svc.regions.empty() && std::ranges::find(svc.regions, r.id) == svc.regions.end()) {
        continue;
      }
      // The host is prefix, region and suffix joined by dots: the prefix "x" in "sa-east-1" gives
      // "x.sa-east-1" followed by the suffix.
      regions.push_back(models::Region{
          .ID = std::string(r.id),
          .Name = std::string(r.name),
          .Endpoint = "https://" + std::string(svc.endpoint_prefix) + "." + std::string(r.id) +
                      "." + std::string(kDnsSuffix),
      });
    }
  }
  return table;
}

}  // namespace

// The table is built on the first call, and the language makes that initialization run once even
// when several threads arrive together. It is const from then on, so callers may keep the
// reference and read it without a lock.
const RegionTable& Regions() {
  static const RegionTable kTable = Build();
  return kTable;
}

}  // namespace app::client::aws
