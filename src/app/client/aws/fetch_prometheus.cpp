/*
 * Lists the Prometheus workspaces and then describes each one, since the resource sent is built
 * from the describe answer and not from the summary. The listing runs to its end in the calling
 * thread before any describe task starts. The tasks then share one client and send to the same
 * queues, so resources arrive in no fixed order. The function returns only after the group has
 * been joined.
 */
#include "app/client/aws/fetch_prometheus.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "app/client/aws/paging.h"
#include "base/task_group.h"
#include "platform/aws/errors.h"

namespace app::client::aws {

namespace amp = platform::aws::amp;

base::Error fetchPrometheusWorkspaces(const APIBuilders& builders, const base::Context& ctx,
                                      const models::RegionID& region,
                                      const models::AccountID& account, ResourceQueue& resources,
                                      WarningQueue& warnings) {
  auto api = builders.promAPIBuilder(region, account);
  if (!api) return api.error();
  std::shared_ptr<platform::aws::PrometheusAPI> client = std::move(*api);

  std::vector<amp::WorkspaceSummary> summaries;
  base::Error listed = ForEachPage(
      {"amp", "ListWorkspaces"}, amp::ListWorkspacesInput{.MaxResults = 1000},
      [&](const auto& in) { return client->ListWorkspaces(ctx, in); },
      [&](amp::ListWorkspacesOutput& page) {
        // The page is taken by non-const reference so that its summaries can be moved out;
        // ForEachPage reads only NextToken afterwards.
        std::ranges::move(page.Workspaces, std::back_inserter(summaries));
      });
  if (listed) {
    // A partial listing is not reported: the user would take it for all.
    warnings.SendUnwatched(listed.Message());
    return {};
  }

  base::TaskGroup group(ctx);
  const base::Context& gctx = group.context();
  // A describe task that cannot start is one warning, as its call's failure.
  auto refused = [&](const base::Error& err) {
    warnings.SendUnwatched(
        platform::aws::NewOperationError(amp::kServiceID, "DescribeWorkspace", err).Message());
  };
  for (const auto& summary : summaries) {
    // One task per workspace. The id is copied into the task, while the client, queues, region and
    // account are used by reference and must outlive it.
    group.Go(
        [&, id = summary.WorkspaceId]() -> base::Error {
          auto described =
              client->DescribeWorkspace(gctx, amp::DescribeWorkspaceInput{.WorkspaceId = id});
          // One workspace that cannot be described costs a warning and is left out; the other
          // tasks go on.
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
        },
        refused);
  }
  // Joins the tasks before the locals they refer to are destroyed, and passes on the group's
  // error, such as that of a failed send.
  return group.Wait();
}

}  // namespace app::client::aws
