// The discovery facade between the endpoint handlers and the three clients:
// forwards each request, logs client failures once, and puts regions into
// name order. No caching, no retries.
#pragma once

#include <memory>
#include <vector>

#include "app/api/client_interfaces.h"
#include "runtime/log/logger.h"

namespace app::api {

class AwsAPIInstance {
 public:
  // The facade owns its clients. They may be absent when the AWS start
  // failed; requests that need them then fail with a text that says so and
  // why (`unavailable`).
  AwsAPIInstance(std::shared_ptr<runtime::log::Logger> logger,
                 std::unique_ptr<RegionsClient> regions_client,
                 std::unique_ptr<AccountsClient> accounts_client,
                 std::unique_ptr<ResourcesClient> resources_client,
                 base::Error unavailable = base::Error());

  base::Result<models::AccountsResponse> GetAccounts(const base::Context& ctx,
                                                     bool traversal_fetch) const;
  base::Result<models::RegionsResponse> GetRegions(const base::Context& ctx,
                                                   const models::ServiceID& service) const;
  base::Result<models::ResourcesResponse> GetResources(
      const base::Context& ctx, const models::ServiceID& service,
      const std::vector<models::RegionID>& regions,
      const std::vector<models::AccountID>& accounts) const;

 private:
  base::Error Unavailable() const;

  std::shared_ptr<runtime::log::Logger> logger_;
  std::unique_ptr<RegionsClient> regions_client_;
  std::unique_ptr<AccountsClient> accounts_client_;
  std::unique_ptr<ResourcesClient> resources_client_;
  base::Error unavailable_;
};

// The facade with its own logger (JSON lines on standard error, debug).
std::unique_ptr<AwsAPIInstance> New(std::unique_ptr<RegionsClient> regions_client,
                                    std::unique_ptr<AccountsClient> accounts_client,
                                    std::unique_ptr<ResourcesClient> resources_client,
                                    base::Error unavailable = base::Error());

// Sorts regions by name, byte-wise, keeping the order of equal names.
void SortByName(std::vector<models::Region>& regions);

}  // namespace app::api
