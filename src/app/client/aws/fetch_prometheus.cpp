// Amazon Managed Service for Prometheus workspaces, and whether an account is
// a CloudWatch cross-account monitoring account in a region.
#include <utility>
#include <vector>

#include "app/client/aws/resources_client.h"
#include "base/task_group.h"

namespace app::client::aws {

namespace amp = platform::aws::amp;
namespace oam = platform::aws::oam;

base::Error ResourcesClient::fetchPrometheusWorkspaces(const base::Context& ctx,
                                                       const models::RegionID& region,
                                                       const models::AccountID& account,
                                                       ResourceQueue& resources,
                                                       WarningQueue& warnings) const {
  auto api = promAPIBuilder(region, account);
  if (!api) return api.error();
  std::shared_ptr<platform::aws::PrometheusAPI> client = std::move(*api);

  std::vector<amp::WorkspaceSummary> summaries;
  summaries.reserve(1000);
  amp::ListWorkspacesInput in{.MaxResults = 1000};
  for (;;) {
    auto page = client->ListWorkspaces(ctx, in);
    if (!page) {
      // A partial listing is not reported: the user would take it for all.
      warnings.SendUnwatched(page.error().Message());
      return {};
    }
    for (auto& w : page->Workspaces) summaries.push_back(std::move(w));
    if (!page->NextToken) break;
    in.NextToken = std::move(page->NextToken);
  }

  base::TaskGroup group(ctx);
  const base::Context& gctx = group.context();
  for (const auto& summary : summaries) {
    group.Go([&, id = summary.WorkspaceId]() -> base::Error {
      auto described =
          client->DescribeWorkspace(gctx, amp::DescribeWorkspaceInput{.WorkspaceId = id});
      if (!described) {
        warnings.SendUnwatched(described.error().Message());
        return {};
      }
      auto& ws = described->Workspace;
      return resources.Send(gctx, models::Resource{
                                      .ID = std::move(ws.WorkspaceId),
                                      .Name = std::move(ws.Alias),
                                      .Endpoint = std::move(ws.PrometheusEndpoint),
                                      .ARN = std::move(ws.Arn),
                                      .RegionID = region,
                                      .AccountID = account,
                                  });
    });
  }
  return group.Wait();
}

base::Error ResourcesClient::fetchCloudwatchResources(const base::Context& ctx,
                                                      const models::RegionID& region,
                                                      const models::AccountID& account,
                                                      ResourceQueue& resources,
                                                      WarningQueue&) const {
  auto api = oamAPIBuilder(region, account);
  if (!api) return api.error();

  // Any sink makes the account a monitoring account; a failed listing (often
  // a denied one in accounts that never set up observability) just means no.
  bool is_monitoring = false;
  oam::ListSinksInput in;
  for (;;) {
    auto page = (*api)->ListSinks(ctx, in);
    if (!page) break;
    if (!page->Items.empty()) {
      is_monitoring = true;
      break;
    }
    if (!page->NextToken) break;
    in.NextToken = std::move(page->NextToken);
  }

  return resources.Send(ctx, models::Resource{
                                 .ID = region,
                                 .Name = region,
                                 .RegionID = region,
                                 .AccountID = account,
                                 .CloudwatchInfo = {.IsMonitoring = is_monitoring},
                             });
}

}  // namespace app::client::aws
