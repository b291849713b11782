/*
 * Collects TwinMaker workspaces, looks up the dashboard role in the tags of each, and sends the
 * result as resources. The steps run in sequence: the full workspace list, then the tags of one
 * workspace after another, then the sends. Incomplete workspaces are left out with a warning and
 * the rest go on, but a failed tag listing gives up all entries.
 */
#include "app/client/aws/fetch_twinmaker.h"

#include <string>
#include <utility>
#include <vector>

#include "app/client/aws/paging.h"

namespace app::client::aws {

namespace tm = platform::aws::twinmaker;

namespace {

// The tag key is looked up as an exact match, so a key in other letter case gives no role.
constexpr char kDashboardRoleTag[] = "TwinMakerDashboardRole";

struct twinMakerWorkspace {
  std::string id;
  std::string description;
  std::string arn;
};

// The workspaces with all three fields; when some lacked one, also a warning
// error beside the list. A failed call gives the error and no list.
struct WorkspacesResult {
  std::vector<twinMakerWorkspace> workspaces;
  base::Error err;
};

WorkspacesResult getTwinMakerWorkspaces(const base::Context& ctx,
                                        platform::aws::TwinMakerAPI& api) {
  WorkspacesResult out;
  // One flag for the whole listing: however many workspaces lack a field, the caller gets a single
  // warning.
  bool left_out = false;
  base::Error err = ForEachPage(
      {"IoTTwinMaker", "ListWorkspaces"}, tm::ListWorkspacesInput{},
      [&](const auto& in) { return api.ListWorkspaces(ctx, in); },
      [&](tm::ListWorkspacesOutput& page) {
        for (auto& s : page.WorkspaceSummaries) {
          // Tests whether a field is present, not whether it has text: a workspace with an empty
          // description is kept.
          if (!s.WorkspaceId || !s.Description || !s.Arn) {
            left_out = true;
            continue;
          }
          out.workspaces.push_back(
              {std::move(*s.WorkspaceId), std::move(*s.Description), std::move(*s.Arn)});
        }
      });
  // Drops the workspaces of earlier pages, so the caller sees either a complete walk or an empty
  // list with the error.
  if (err) return {{}, err};
  if (left_out) {
    out.err = base::Error::New("ListWorkspace warning: workspace id, description, or ARN missing");
  }
  return out;
}

// Asks for the tags of each workspace by its ARN, one workspace at a time, and keeps their order
// in the result.
base::Result<std::vector<models::TwinMakerResource>> attachDashboardRoles(
    const base::Context& ctx, platform::aws::TwinMakerAPI& api,
    const std::vector<twinMakerWorkspace>& workspaces) {
  std::vector<models::TwinMakerResource> entries;
  for (const auto& ws : workspaces) {
    base::Error err = ForEachPage(
        {"IoTTwinMaker", "ListTagsForResource"},
        tm::ListTagsForResourceInput{.ResourceARN = ws.arn},
        [&](const auto& in) { return api.ListTagsForResource(ctx, in); },
        [&](const tm::ListTagsForResourceOutput& page) {
          // One entry per page of tags: a workspace whose tags span several
          // pages is listed once per page.
          std::string role;
          // Without the tag the role stays empty and the entry is still added.
          if (auto it = page.Tags.find(kDashboardRoleTag); it != page.Tags.end()) role = it->second;
          entries.push_back({ws.id, ws.description, std::move(role)});
        });
    // The first workspace whose tags cannot be read fails the whole result, including entries
    // already made for others.
    if (err) return base::Fail(err);
  }
  return entries;
}

}  // namespace

base::Error fetchTwinMakerResources(const APIBuilders& builders, const base::Context& ctx,
                                    const models::RegionID& region,
                                    const models::AccountID& account, ResourceQueue& resources,
                                    WarningQueue& warnings) {
  auto api = builders.twinMakerAPIBuilder(region, account);
  if (!api) return api.error();
  platform::aws::TwinMakerAPI& client = **api;

  auto listed = getTwinMakerWorkspaces(ctx, client);
  // There is no return here because the error may come with a usable list. After a failed listing
  // the list is empty, so the steps below make no calls and send nothing.
  if (listed.err) warnings.SendUnwatched(listed.err.Message());
  auto entries = attachDashboardRoles(ctx, client, listed.workspaces);
  if (!entries) {
    warnings.SendUnwatched(entries.error().Message());
    return {};
  }
  for (auto& entry : *entries) {
    // The order matters: designated initializers are evaluated as written, so WorkspaceID is
    // copied into ID before the last one moves the entry away.
    models::Resource r{
        .ID = entry.WorkspaceID,
        .RegionID = region,
        .AccountID = account,
        .TwinMakerInfo = std::move(entry),
    };
    if (auto e = resources.Send(ctx, std::move(r))) return e;
  }
  return {};
}

}  // namespace app::client::aws
