// The three discovery client interfaces behind the facade, implemented by the
// AWS clients and by the development clients. Implementations must be safe
// for concurrent calls.
#pragma once

#include <vector>

#include "app/models/ids.h"
#include "app/models/responses.h"
#include "base/context.h"
#include "base/error.h"

namespace app::api {

class AccountsClient {
 public:
  virtual ~AccountsClient() = default;
  virtual base::Result<models::AccountsResponse> FetchAccounts(const base::Context& ctx,
                                                               bool traversal_fetch) = 0;
};

class RegionsClient {
 public:
  virtual ~RegionsClient() = default;
  // The returned list belongs to the caller, which may reorder it.
  virtual base::Result<models::RegionsResponse> FetchRegions(const base::Context& ctx,
                                                             const models::ServiceID& service) = 0;
};

class ResourcesClient {
 public:
  virtual ~ResourcesClient() = default;
  virtual base::Result<models::ResourcesResponse> FetchResources(
      const base::Context& ctx, const models::ServiceID& service,
      const std::vector<models::RegionID>& regions,
      const std::vector<models::AccountID>& accounts) = 0;
};

}  // namespace app::api
