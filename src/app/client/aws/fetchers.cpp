// The fetchers of the services whose resources are discovered, by service ID.
// A new service brings its fetch_<service>.cpp, declared and listed here.
#include <map>

#include "app/client/aws/fetcher.h"

namespace app::client::aws {

fetchResourcesFn fetchAthenaCatalogs;
fetchResourcesFn fetchCloudwatchResources;
fetchResourcesFn fetchElasticsearchDomains;
fetchResourcesFn fetchPrometheusWorkspaces;
fetchResourcesFn fetchRedshiftResources;
fetchResourcesFn fetchTwinMakerResources;

fetchResourcesFn* FetcherFor(const models::ServiceID& service) {
  // clang-format off
  static const std::map<models::ServiceID, fetchResourcesFn*> kFetchers = {
      {"athena", fetchAthenaCatalogs},
      {"cloudwatch", fetchCloudwatchResources},
      {"opensearch", fetchElasticsearchDomains},
      {"prometheus", fetchPrometheusWorkspaces},
      {"redshift", fetchRedshiftResources},
      {"twinmaker", fetchTwinMakerResources},
  };
  // clang-format on
  auto it = kFetchers.find(service);
  return it == kFetchers.end() ? nullptr : it->second;
}

}  // namespace app::client::aws
