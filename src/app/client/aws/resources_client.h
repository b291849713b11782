// Resource discovery: for one service, runs that service's fetcher once for
// every region and account at the same time and gathers what the fetchers
// hand over into one answer. Failed AWS calls become warnings; the request
// fails only when its context ends while a fetcher is handing over results.
#pragma once

#include <optional>
#include <vector>

#include "app/api/client_interfaces.h"
#include "app/client/aws/api_builders.h"

namespace app::client::aws {

class ResourcesClient : public api::ResourcesClient {
 public:
  explicit ResourcesClient(APIBuilders builders);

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

 private:
  APIBuilders builders_;
};

}  // namespace app::client::aws
