/*
 * Answers discovery requests from the lists given at construction. Accounts and regions come back
 * whole whatever was asked, while resources are filtered by region and account; the service is
 * ignored throughout.
 */
#include "app/client/inmem/clients.h"

#include <string>

#include "app/client/inmem/dev_data.h"

namespace app::client::inmem {

base::Result<models::AccountsResponse> AccountsClient::FetchAccounts(const base::Context&, bool) {
  return models::AccountsResponse{
      .Accounts = Accounts,
      .Warnings = std::vector<std::string>{std::string(kAccountsWarning)},
  };
}

base::Result<models::RegionsResponse> RegionsClient::FetchRegions(const base::Context&,
                                                                  const models::ServiceID&) {
  return models::RegionsResponse{
      .Regions = Regions,
      .Warnings = std::vector<std::string>{std::string(kAccountsWarning)},
  };
}

base::Result<models::ResourcesResponse> ResourcesClient::FetchResources(
    const base::Context&, const models::ServiceID&, const std::vector<models::RegionID>& regions,
    const std::vector<models::AccountID>& accounts) {
  // An empty region or account list matches nothing, unlike the AWS client, where no accounts
  // means no account filter. With the development data, us-east-2 and the first account give
  // resource-1 and resource-3, in list order.
  std::vector<models::Resource> found;
  // A region or account named twice yields the resource once per matching pair.
  for (const auto& resource : Resources) {
    for (const auto& region : regions) {
      if (region != resource.RegionID) continue;
      for (const auto& account : accounts) {
        if (account == resource.AccountID) found.push_back(resource);
      }
    }
  }
  // With no match the list is still present, so it is written as [] and not null.
  return models::ResourcesResponse{
      .Resources = std::move(found),
      .Warnings = std::vector<std::string>{std::string(kResourcesWarning)},
  };
}

std::unique_ptr<ResourcesClient> NewResourcesClient() {
  return std::make_unique<ResourcesClient>(DevResources());
}

}  // namespace app::client::inmem
