// The regions client used with real AWS: answers from the built-in region
// table, without any AWS call or credentials.
#pragma once

#include "app/api/client_interfaces.h"

namespace app::client::aws {

class RegionsClient : public api::RegionsClient {
 public:
  // A copy of the service's regions in table order, with an empty (present)
  // warning list; an error for a service the table does not know.
  base::Result<models::RegionsResponse> FetchRegions(const base::Context& ctx,
                                                     const models::ServiceID& service) override;
};

}  // namespace app::client::aws
