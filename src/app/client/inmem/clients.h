// Development-mode discovery clients over fixed lists: every answer carries a
// warning that its results are fake. The lists never change after start-up.
#pragma once

#include <memory>
#include <vector>

#include "app/api/client_interfaces.h"

namespace app::client::inmem {

class AccountsClient : public api::AccountsClient {
 public:
  explicit AccountsClient(std::vector<models::Account> accounts) : Accounts(std::move(accounts)) {}
  base::Result<models::AccountsResponse> FetchAccounts(const base::Context& ctx,
                                                       bool traversal_fetch) override;

  const std::vector<models::Account> Accounts;
};

class RegionsClient : public api::RegionsClient {
 public:
  explicit RegionsClient(std::vector<models::Region> regions) : Regions(std::move(regions)) {}
  base::Result<models::RegionsResponse> FetchRegions(const base::Context& ctx,
                                                     const models::ServiceID& service) override;

  const std::vector<models::Region> Regions;
};

class ResourcesClient : public api::ResourcesClient {
 public:
  explicit ResourcesClient(std::vector<models::Resource> resources)
      : Resources(std::move(resources)) {}
  base::Result<models::ResourcesResponse> FetchResources(
      const base::Context& ctx, const models::ServiceID& service,
      const std::vector<models::RegionID>& regions,
      const std::vector<models::AccountID>& accounts) override;

  const std::vector<models::Resource> Resources;
};

// A resources client over the five development resources.
std::unique_ptr<ResourcesClient> NewResourcesClient();

}  // namespace app::client::inmem
