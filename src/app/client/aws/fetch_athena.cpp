/*
 * Builds the cross product of an account's Athena workgroups with its (catalog, database) pairs
 * and sends one resource per combination. Control runs in sequence: catalogs are listed first,
 * then the databases of each catalog, then the workgroups, and only after that does sending begin.
 * The list helpers share one paging template and differ in the call they make and the field they
 * take from a page. A failed AWS call becomes a warning, while a failed client build or a failed
 * send is returned as the error.
 */
#include "app/client/aws/fetch_athena.h"

#include <string>
#include <utility>
#include <vector>

#include "app/client/aws/paging.h"

namespace app::client::aws {

namespace athena = platform::aws::athena;

namespace {

// The names that `names_of` yields from every page, in page order; entries
// without a name are skipped. A failed page fails the whole listing.
template <class In, class Call, class NamesOf>
base::Result<std::vector<std::string>> ListAllNames(Listing listing, In in, Call call,
                                                    NamesOf names_of) {
  std::vector<std::string> names;
  // The callback returns nothing, so ForEachPage has no way to be stopped early and runs until a
  // page comes without a NextToken or a call fails.
  base::Error err =
      ForEachPage(listing, std::move(in), call, [&](const auto& page) { names_of(page, names); });
  if (err) return base::Fail(err);
  return names;
}

base::Result<std::vector<std::string>> listAthenaDataCatalogs(const base::Context& ctx,
                                                              platform::aws::AthenaAPI& api) {
  return ListAllNames(
      {"Athena", "ListDataCatalogs"}, athena::ListDataCatalogsInput{},
      [&](const auto& in) { return api.ListDataCatalogs(ctx, in); },
      [](const athena::ListDataCatalogsOutput& page, std::vector<std::string>& out) {
        for (const auto& c : page.DataCatalogsSummary) {
          if (c.CatalogName) out.push_back(*c.CatalogName);
        }
      });
}

base::Result<std::vector<std::string>> listAthenaDatabases(const base::Context& ctx,
                                                           platform::aws::AthenaAPI& api,
                                                           const std::string& catalog) {
  // ForEachPage changes only NextToken between calls, so the catalog set here goes out with the
  // request for every page.
  return ListAllNames(
      {"Athena", "ListDatabases"}, athena::ListDatabasesInput{.CatalogName = catalog},
      [&](const auto& in) { return api.ListDatabases(ctx, in); },
      [](const athena::ListDatabasesOutput& page, std::vector<std::string>& out) {
        for (const auto& d : page.DatabaseList) {
          if (d.Name) out.push_back(*d.Name);
        }
      });
}

base::Result<std::vector<std::string>> listAthenaWorkgroups(const base::Context& ctx,
                                                            platform::aws::AthenaAPI& api) {
  return ListAllNames(
      {"Athena", "ListWorkGroups"}, athena::ListWorkGroupsInput{},
      [&](const auto& in) { return api.ListWorkGroups(ctx, in); },
      [](const athena::ListWorkGroupsOutput& page, std::vector<std::string>& out) {
        for (const auto& w : page.WorkGroups) {
          if (w.Name) out.push_back(*w.Name);
        }
      });
}

}  // namespace

base::Error fetchAthenaCatalogs(const APIBuilders& builders, const base::Context& ctx,
                                const models::RegionID& region, const models::AccountID& account,
                                ResourceQueue& resources, WarningQueue& warnings) {
  auto api = builders.athenaAPIBuilder(region, account);
  if (!api) return api.error();
  platform::aws::AthenaAPI& client = **api;

  auto catalogs = listAthenaDataCatalogs(ctx, client);
  // Without catalogs no pair can be formed, so the fetch ends here with one warning and no error.
  if (!catalogs) {
    warnings.SendUnwatched(catalogs.error().Message());
    return {};
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& catalog : *catalogs) {
    auto databases = listAthenaDatabases(ctx, client, catalog);
    // A catalog whose databases cannot be listed costs one warning and its own pairs; the
    // remaining catalogs are still read.
    if (!databases) {
      warnings.SendUnwatched(databases.error().Message());
      continue;
    }
    // The catalog name is copied because each of its databases needs it; the database name is used
    // once and can be moved.
    for (auto& db : *databases) pairs.emplace_back(catalog, std::move(db));
  }
  auto workgroups = listAthenaWorkgroups(ctx, client);
  if (!workgroups) {
    warnings.SendUnwatched(workgroups.error().Message());
    return {};
  }

  // With 2 workgroups and 3 pairs this sends 6 resources, the first 3 for the first workgroup. If
  // either list is empty, nothing is sent and the fetch still succeeds.
  for (const auto& workgroup : *workgroups) {
    for (const auto& [catalog, database] : pairs) {
      models::Resource r{
          .RegionID = region,
          .AccountID = account,
          .AthenaInfo = {.Catalog = catalog, .Database = database, .Workgroup = workgroup},
      };
      if (auto e = resources.Send(ctx, std::move(r))) return e;
    }
  }
  return {};
}

}  // namespace app::client::aws
