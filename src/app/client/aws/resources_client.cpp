/*
 * Runs one task per region and account in a task group, each calling the service's fetcher from
 * the descriptor table. Tasks push resources and warnings into two shared collectors, which are
 * finished and emptied only after the group has been waited for.
 */
#include "app/client/aws/resources_client.h"

#include <utility>

#include "app/client/aws/handoff_collector.h"
#include "app/client/aws/service_descriptors.h"
#include "base/task_group.h"
#include "platform/aws/errors.h"

namespace app::client::aws {

ResourcesClient::ResourcesClient(APIBuilders builders) : builders_(std::move(builders)) {}

base::Result<models::ResourcesResponse> ResourcesClient::FetchResources(
    const base::Context& ctx, const models::ServiceID& service,
    const std::vector<models::RegionID>& regions, const std::vector<models::AccountID>& accounts) {
  // An empty list becomes an absent one here, since the other overload reads them differently: for
  // two regions, absent starts two searches, while present but empty starts none.
  std::optional<std::vector<models::AccountID>> named;
  if (!accounts.empty()) named = accounts;
  return FetchResources(ctx, service, regions, named);
}

base::Result<models::ResourcesResponse> ResourcesClient::FetchResources(
    const base::Context& ctx, const models::ServiceID& service,
    const std::vector<models::RegionID>& regions,
    const std::optional<std::vector<models::AccountID>>& accounts) {
  const ServiceDescriptor* descriptor = FindService(service);
  // An unknown or flat service is no error: both lists of the answer stay absent. Past this line
  // `fetch` is not null.
  if (descriptor == nullptr || descriptor->flat()) return models::ResourcesResponse{};
  fetchResourcesFn* fetch = descriptor->fetch;
  const FirstOperation first = descriptor->first_operation;

  Collector<models::Resource> resources;
  Collector<std::string> warnings;
  base::Error err;
  {
    base::TaskGroup group(ctx);
    const base::Context& gctx = group.context();
    // A fetcher that cannot start is one warning, as its first call's
    // failure would be; the others go on.
    auto refused = [&](const base::Error& err) {
      warnings.queue().SendUnwatched(
          platform::aws::NewOperationError(first.service_id, first.operation, err).Message());
    };
    auto start = [&](const models::RegionID& region, const models::AccountID& account) {
      // Region and account are captured by copy, because `account` may be bound to the temporary
      // made from "" below, which is gone before the task need run. What is captured by reference
      // outlives the wait.
      group.Go(
          [this, fetch, &gctx, &resources, &warnings, region, account] {
            return fetch(builders_, gctx, region, account, resources.queue(), warnings.queue());
          },
          refused);
    };
    for (const auto& region : regions) {
      if (!accounts) {
        start(region, "");
        continue;
      }
      for (const auto& account : *accounts) start(region, account);
    }
    err = group.Wait();
  }
  base::Error collected = resources.Finish();
  // Finish runs on the warnings even when the resources already failed; the first error is kept.
  if (base::Error w = warnings.Finish(); !collected) collected = w;
  // An error from the group takes precedence over one from the collectors.
  if (!err) err = collected;
  if (err) return base::Fail(err);
  auto& resource_list = resources.items();
  auto& warning_list = warnings.items();
  return models::ResourcesResponse{
      .Resources = std::move(resource_list),
      .Warnings = std::move(warning_list),
  };
}

}  // namespace app::client::aws
