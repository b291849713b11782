/*
 * Answers a regions request by looking the service up in the built-in table; the context is
 * ignored, and nothing here waits or calls out.
 */
#include "app/client/aws/regions_client.h"

#include "app/client/aws/region_table.h"
#include "base/format.h"

namespace app::client::aws {

base::Result<models::RegionsResponse> RegionsClient::FetchRegions(
    const base::Context&, const models::ServiceID& service) {
  const auto& table = Regions();
  auto it = table.find(service);
  if (it == table.end()) {
    return base::Fail(
        base::Errorf("no regions known for service %q: add it to endpointIDs in "
                     "pkg/client/aws/internal/regionsgen and run `make gen-regions`",
                     service));
  }
  // Setting both lists matters: an absent one would reach the client as null.
  return models::RegionsResponse{
      .Regions = it->second,
      .Warnings = std::vector<std::string>{},
  };
}

}  // namespace app::client::aws
