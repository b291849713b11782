/*
 * Holds the constant table of supported services and the lookups over it. The table decides three
 * things at once: the order of the services answer, which services have their resources
 * discovered, and which regions each is limited to. Its strings, region spans and fetcher pointers
 * all refer to static data, so descriptors can be handed out by pointer or span without copying or
 * ownership.
 */
#include "app/client/aws/service_descriptors.h"

#include <string>

#include "app/client/aws/fetch_athena.h"
#include "app/client/aws/fetch_cloudwatch.h"
#include "app/client/aws/fetch_opensearch.h"
#include "app/client/aws/fetch_prometheus.h"
#include "app/client/aws/fetch_redshift.h"
#include "app/client/aws/fetch_twinmaker.h"

namespace app::client::aws {

namespace {

// The region sets of the services that are not offered everywhere.
constexpr std::string_view kSiteWiseRegions[] = {
    "ap-northeast-1", "ap-northeast-2", "ap-south-1",    "ap-southeast-1",
    "ap-southeast-2", "ca-central-1",   "eu-central-1",  "eu-west-1",
    "us-east-1",      "us-east-2",      "us-gov-west-1", "us-west-2",
};
// Each set is kept on its own because they differ in small ways: this one lacks ap-northeast-2,
// ap-southeast-1 and ca-central-1 of the SiteWise set.
constexpr std::string_view kTimestreamRegions[] = {
    "ap-northeast-1", "ap-south-1", "ap-southeast-2", "eu-central-1", "eu-west-1",
    "us-east-1",      "us-east-2",  "us-gov-west-1",  "us-west-2",
};
// Unlike the SiteWise set, this one has neither ca-central-1 nor us-east-2.
constexpr std::string_view kTwinMakerRegions[] = {
    "ap-northeast-1", "ap-northeast-2", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
    "eu-central-1",   "eu-west-1",      "us-east-1",  "us-gov-west-1",  "us-west-2",
};

// Members left out take their defaults, and that carries meaning: no `.fetch` makes a service
// flat, as with xray, and no `.regions` means every region, as with athena. Where `.fetch` is set,
// `.first_operation` has to name the call that fetcher opens with, because the resources client
// uses it to word the warning for a fetcher that could not start.
constexpr ServiceDescriptor kServices[] = {
    {.id = "sitewise",
     .name = "IoT SiteWise",
     .plugin = "halvern-iot-sitewise-datasource",
     .endpoint_prefix = "iotsitewise",
     .regions = kSiteWiseRegions},
    {.id = "timestream",
     .name = "Timestream",
     .plugin = "halvern-timestream-datasource",
     .endpoint_prefix = "query.timestream",
     .regions = kTimestreamRegions},
    {.id = "xray",
     .name = "X-Ray",
     .plugin = "halvern-x-ray-datasource",
     .endpoint_prefix = "xray"},
    {.id = "cloudwatch",
     .name = "CloudWatch",
     .plugin = "cloudwatch",
     .endpoint_prefix = "monitoring",
     .fetch = fetchCloudwatchResources,
     .first_operation = {platform::aws::oam::kServiceID, "ListSinks"}},
    {.id = "opensearch",
     .name = "Amazon OpenSearch",
     .plugin = "halvern-opensearch-datasource",
     .endpoint_prefix = "es",
     .fetch = fetchElasticsearchDomains,
     .first_operation = {platform::aws::elasticsearch::kServiceID, "ListDomainNames"}},
    {.id = "prometheus",
     .name = "Amazon Managed Service for Prometheus",
     .plugin = "halvern-amazonprometheus-datasource",
     .endpoint_prefix = "aps",
     .fetch = fetchPrometheusWorkspaces,
     .first_operation = {platform::aws::amp::kServiceID, "ListWorkspaces"}},
    {.id = "athena",
     .name = "Athena",
     .plugin = "halvern-athena-datasource",
     .endpoint_prefix = "athena",
     .fetch = fetchAthenaCatalogs,
     .first_operation = {platform::aws::athena::kServiceID, "ListDataCatalogs"}},
    {.id = "redshift",
     .name = "Redshift",
     .plugin = "halvern-redshift-datasource",
     .endpoint_prefix = "redshift",
     .fetch = fetchRedshiftResources,
     .first_operation = {platform::aws::redshift::kServiceID, "DescribeClusters"}},
    {.id = "twinmaker",
     .name = "TwinMaker",
     .plugin = "halvern-iot-twinmaker-datasource",
     .endpoint_prefix = "iottwinmaker",
     .regions = kTwinMakerRegions,
     .fetch = fetchTwinMakerResources,
     .first_operation = {platform::aws::twinmaker::kServiceID, "ListWorkspaces"}},
};

}  // namespace

std::span<const ServiceDescriptor> ServiceDescriptors() { return kServices; }

// A linear scan that returns the first match, so a duplicate ID would hide the later entry. Case
// counts: "athena" is found, "Athena" is not. The pointer stays valid for the life of the process.
const ServiceDescriptor* FindService(std::string_view id) {
  for (const auto& service : kServices) {
    if (service.id == id) return &service;
  }
  return nullptr;
}

std::vector<models::Service> ServiceTable() {
  std::vector<models::Service> table;
  table.reserve(std::size(kServices));
  for (const auto& service : kServices) {
    // The records own copies of the texts. IsFlat is derived from the missing fetcher rather than
    // stored, so the two cannot disagree: true for timestream, false for redshift.
    table.push_back(models::Service{
        .ID = std::string(service.id),
        .Name = std::string(service.name),
        .Plugin = std::string(service.plugin),
        .IsFlat = service.flat(),
    });
  }
  return table;
}

}  // namespace app::client::aws
