#include "app/client/aws/fetch_cloudwatch.h"

#include "app/client/aws/paging.h"

namespace app::client::aws {

namespace oam = platform::aws::oam;

base::Error fetchCloudwatchResources(const APIBuilders& builders, const base::Context& ctx,
                                     const models::RegionID& region,
                                     const models::AccountID& account, ResourceQueue& resources,
                                     WarningQueue&) {
  auto api = builders.oamAPIBuilder(region, account);
  if (!api) return api.error();

  // Any sink makes the account a monitoring account; a failed listing (often
  // a denied one in accounts that never set up observability) just means no.
  bool is_monitoring = false;
  (void)ForEachPage(
      {"OAM", "ListSinks"}, oam::ListSinksInput{},
      [&](const auto& in) { return (*api)->ListSinks(ctx, in); },
      [&](const oam::ListSinksOutput& page) {
        is_monitoring = !page.Items.empty();
        return !is_monitoring;
      });

  return resources.Send(ctx, models::Resource{
                                 .ID = region,
                                 .Name = region,
                                 .RegionID = region,
                                 .AccountID = account,
                                 .CloudwatchInfo = {.IsMonitoring = is_monitoring},
                             });
}

}  // namespace app::client::aws
