// Resource discovery: for one service, runs that service's fetcher once for
// every region and account at the same time and gathers what the fetchers
// hand over into one answer. Failed AWS calls become warnings; the request
// fails only when its context ends while a fetcher is handing over results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/api/clients.h"
#include "app/client/aws/api_builders.h"
#include "base/handoff_queue.h"

namespace app::client::aws {

class ResourcesClient : public api::ResourcesClient {
 public:
  ResourcesClient(PromAPIBuilder prom, ElasticAPIBuilder elastic, AthenaAPIBuilder athena,
                  RedshiftAPIBuilder redshift, RedshiftServerlessAPIBuilder redshift_serverless,
                  TwinMakerAPIBuilder twinmaker,
                  OpenSearchServerlessAPIBuilder opensearch_serverless, OAMAPIBuilder oam);

  // The resources endpoint passes an empty list when the request names no
  // account: each region is then searched once, with an empty account ID.
  base::Result<models::ResourcesResponse> FetchResources(
      const base::Context& ctx, const models::ServiceID& service,
      const std::vector<models::RegionID>& regions,
      const std::vector<models::AccountID>& accounts) override;

  // With no account list, one search per region with an empty account ID;
  // with a list, one search per region and account, so an empty list
  // searches nothing.
  base::Result<models::ResourcesResponse> FetchResources(
      const base::Context& ctx, const models::ServiceID& service,
      const std::vector<models::RegionID>& regions,
      const std::optional<std::vector<models::AccountID>>& accounts);

  using ResourceQueue = base::HandoffQueue<models::Resource>;
  using WarningQueue = base::HandoffQueue<std::string>;

  // One service's search of one region and account. Results and warnings go
  // to the queues; an error means the whole request is to fail.
  using fetchResourcesFn = base::Error (ResourcesClient::*)(const base::Context& ctx,
                                                            const models::RegionID& region,
                                                            const models::AccountID& account,
                                                            ResourceQueue& resources,
                                                            WarningQueue& warnings) const;

  // The fetcher of a service ID, or null for a service whose resources are
  // not discovered.
  static fetchResourcesFn FetcherFor(const models::ServiceID& service);

 private:
  base::Error fetchPrometheusWorkspaces(const base::Context& ctx, const models::RegionID& region,
                                        const models::AccountID& account, ResourceQueue& resources,
                                        WarningQueue& warnings) const;
  base::Error fetchCloudwatchResources(const base::Context& ctx, const models::RegionID& region,
                                       const models::AccountID& account, ResourceQueue& resources,
                                       WarningQueue& warnings) const;
  base::Error fetchElasticsearchDomains(const base::Context& ctx, const models::RegionID& region,
                                        const models::AccountID& account, ResourceQueue& resources,
                                        WarningQueue& warnings) const;
  base::Error fetchAthenaCatalogs(const base::Context& ctx, const models::RegionID& region,
                                  const models::AccountID& account, ResourceQueue& resources,
                                  WarningQueue& warnings) const;
  base::Error fetchRedshiftResources(const base::Context& ctx, const models::RegionID& region,
                                     const models::AccountID& account, ResourceQueue& resources,
                                     WarningQueue& warnings) const;
  base::Error fetchTwinMakerResources(const base::Context& ctx, const models::RegionID& region,
                                      const models::AccountID& account, ResourceQueue& resources,
                                      WarningQueue& warnings) const;

  PromAPIBuilder promAPIBuilder;
  ElasticAPIBuilder elasticAPIBuilder;
  AthenaAPIBuilder athenaAPIBuilder;
  RedshiftAPIBuilder redshiftAPIBuilder;
  RedshiftServerlessAPIBuilder redshiftServerlessAPIBuilder;
  TwinMakerAPIBuilder twinMakerAPIBuilder;
  OpenSearchServerlessAPIBuilder openSearchServerlessAPIBuilder;
  OAMAPIBuilder oamAPIBuilder;
};

}  // namespace app::client::aws
