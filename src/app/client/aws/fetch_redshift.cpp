/*
 * Sends a resource for each provisioned Redshift cluster and then for each serverless workgroup,
 * telling them apart by UseServerless. Both listings are read before the first send, so a failure
 * in either leaves no resources behind, only a warning or an error. Everything runs in sequence,
 * which makes the order of the resources that of the two answers.
 */
#include "app/client/aws/fetch_redshift.h"

#include <utility>

namespace app::client::aws {

namespace {
// A serverless workgroup has no master user: the data source connects as the
// caller's IAM identity, to the database every namespace starts with.
constexpr char kServerlessDatabase[] = "dev";
constexpr char kServerlessDBUser[] = "[IAM-based database user]";
}  // namespace

base::Error fetchRedshiftResources(const APIBuilders& builders, const base::Context& ctx,
                                   const models::RegionID& region, const models::AccountID& account,
                                   ResourceQueue& resources, WarningQueue& warnings) {
  auto api = builders.redshiftAPIBuilder(region, account);
  if (!api) return api.error();
  // Only the first page of either listing is read.
  auto clusters = (*api)->DescribeClusters(ctx, platform::aws::redshift::DescribeClustersInput{});
  if (!clusters) {
    warnings.SendUnwatched(clusters.error().Message());
    return {};
  }
  // Built only once the clusters are known. A failure to build this client is returned as an
  // error, while the failed calls around it become warnings.
  auto serverless_api = builders.redshiftServerlessAPIBuilder(region, account);
  if (!serverless_api) return serverless_api.error();
  auto workgroups =
      (*serverless_api)
          ->ListWorkgroups(ctx, platform::aws::redshiftserverless::ListWorkgroupsInput{});
  // The clusters already read are dropped here too, so the user sees one warning and not a list
  // with clusters alone.
  if (!workgroups) {
    warnings.SendUnwatched(workgroups.error().Message());
    return {};
  }

  for (auto& c : clusters->Clusters) {
    models::Resource r{
        .ID = std::move(c.ClusterIdentifier),
        .RegionID = region,
        .AccountID = account,
        .RedshiftInfo = {.Database = std::move(c.DBName),
                         .DBUser = std::move(c.MasterUsername),
                         .UseServerless = false},
    };
    // A failed send ends the fetch at once, and the workgroups below are then not sent either.
    if (auto e = resources.Send(ctx, std::move(r))) return e;
  }
  // The workgroup supplies only the ID; database and user are the fixed texts above, the same for
  // every workgroup.
  for (auto& w : workgroups->Workgroups) {
    models::Resource r{
        .ID = std::move(w.WorkgroupName),
        .RegionID = region,
        .AccountID = account,
        .RedshiftInfo = {.Database = kServerlessDatabase,
                         .DBUser = kServerlessDBUser,
                         .UseServerless = true},
    };
    if (auto e = resources.Send(ctx, std::move(r))) return e;
  }
  return {};
}

}  // namespace app::client::aws
