/*
 * Gathers accounts by fanning out tasks over organisational units. FetchAccounts calls
 * fetchAllTheAccountsForTheWholeUnits, which starts one listing task per unit and, with traversal,
 * a second one per unit that lists its children and calls the same method on them. Tasks pass
 * their results through two collectors, one for accounts and one for warnings, which are read only
 * after the group has been waited for and both are finished. A failed listing becomes warning text
 * beside the accounts found, while a failed hand-over fails the whole call.
 */
#include "app/client/aws/accounts_client.h"

#include <utility>

#include "app/client/aws/handoff_collector.h"
#include "app/client/aws/paging.h"
#include "base/task_group.h"
#include "platform/aws/errors.h"

namespace app::client::aws {

namespace org = platform::aws::organizations;

namespace {

models::Account ToAccount(const org::Account& a) {
  return models::Account{
      .ARN = a.Arn,
      .Email = a.Email,
      .ID = a.Id,
      .Name = a.Name,
      .Status = a.Status,
      .IsMonitoring = false,
  };
}

}  // namespace

AccountsClient::AccountsClient(std::vector<std::string> enabled_organizational_units,
                               std::shared_ptr<platform::aws::OrganizationsAPI> org_api)
    : enabledOrganizationalUnits(std::move(enabled_organizational_units)),
      orgAPI(std::move(org_api)) {}

base::Result<models::AccountsResponse> AccountsClient::FetchAccounts(const base::Context& ctx,
                                                                     bool traversal_fetch) {
  auto fetched =
      fetchAllTheAccountsForTheWholeUnits(ctx, enabledOrganizationalUnits, traversal_fetch);
  if (!fetched) return base::Fail(fetched.error());
  return models::AccountsResponse{
      .Accounts = std::move(fetched->accounts),
      .Warnings = std::move(fetched->warnings),
  };
}

// The last lambda returns a reference into the page, so choosing the items makes no copy.
base::Result<std::vector<org::Account>> AccountsClient::fetchAccountsForOrganizationalUnit(
    const base::Context& ctx, const std::string& unit) const {
  return CollectPages<org::Account>(
      {"Organizations", "ListAccountsForParent"}, org::ListAccountsForParentInput{.ParentId = unit},
      [&](const auto& in) { return orgAPI->ListAccountsForParent(ctx, in); },
      [](auto& page) -> auto& { return page.Accounts; });
}

base::Result<std::vector<org::OrganizationalUnit>>
AccountsClient::fetchChildrenForOrganizationalUnit(const base::Context& ctx,
                                                   const std::string& unit) const {
  return CollectPages<org::OrganizationalUnit>(
      {"Organizations", "ListOrganizationalUnitsForParent"},
      org::ListOrganizationalUnitsForParentInput{.ParentId = unit},
      [&](const auto& in) { return orgAPI->ListOrganizationalUnitsForParent(ctx, in); },
      [](auto& page) -> auto& { return page.OrganizationalUnits; });
}

// Example with traversal: for units {A}, where A holds B and C, this level lists A's accounts and
// A's children, then a nested call takes {B, C}.
base::Result<AccountsClient::Fetched> AccountsClient::fetchAllTheAccountsForTheWholeUnits(
    const base::Context& ctx, const std::vector<std::string>& units, bool traversal_fetch) const {
  Collector<models::Account> accounts;
  Collector<std::string> warnings;
  base::Error err;
  {
    base::TaskGroup group(ctx);
    const base::Context& gctx = group.context();
    // A task that cannot start is one warning, as its listing's failure.
    auto refused = [&warnings](std::string_view operation) {
      // The returned handler holds only a view of the operation name, so pass a string literal.
      return [&warnings, operation](const base::Error& err) {
        warnings.queue().SendUnwatched(
            platform::aws::NewOperationError(org::kServiceID, operation, err).Message());
      };
    };

    // The accounts placed directly in each unit.
    for (const std::string& unit : units) {
      group.Go(
          [this, &gctx, &accounts, &warnings, unit]() -> base::Error {
            auto listed = fetchAccountsForOrganizationalUnit(gctx, unit);
            if (!listed) {
              // The task reports success after a failed listing, so the error stays a warning and
              // does not become the group's error.
              warnings.queue().SendUnwatched(listed.error().Message());
              return {};
            }
            for (const auto& a : *listed) {
              if (auto e = accounts.queue().Send(gctx, ToAccount(a))) return e;
            }
            return {};
          },
          refused("ListAccountsForParent"));
    }

    // Each unit's subtree, fetched as a level of its own; its results reach
    // this level only once the whole subtree is done.
    if (traversal_fetch) {
      for (const std::string& unit : units) {
        group.Go(
            [this, &gctx, &accounts, &warnings, unit]() -> base::Error {
              auto children = fetchChildrenForOrganizationalUnit(gctx, unit);
              if (!children) {
                // Only this unit's subtree is left out; its own accounts come from the separate
                // task above.
                warnings.queue().SendUnwatched(children.error().Message());
                return {};
              }
              std::vector<std::string> ids;
              ids.reserve(children->size());
              for (const auto& c : *children) ids.push_back(c.Id);
              // With no children, ids is empty, so the nested call starts no task and returns
              // empty lists, which ends the recursion.
              auto sub = fetchAllTheAccountsForTheWholeUnits(gctx, ids, true);
              // Failed listings further down arrive in sub->warnings, so an error here means a
              // hand-over failed.
              if (!sub) return sub.error();
              for (auto& a : sub->accounts) {
                if (auto e = accounts.queue().Send(gctx, std::move(a))) return e;
              }
              for (auto& w : sub->warnings) {
                if (auto e = warnings.queue().Send(gctx, std::move(w))) return e;
              }
              return {};
            },
            refused("ListOrganizationalUnitsForParent"));
      }
    }
    // Wait must come before Finish, since running tasks still send, and before the block ends,
    // since they use the group's context.
    err = group.Wait();
  }
  base::Error collected = accounts.Finish();
  // The warnings collector is finished even when the accounts one failed; the first error is kept,
  // and the group's error outranks both.
  if (base::Error w = warnings.Finish(); !collected) collected = w;
  if (!err) err = collected;
  if (err) return base::Fail(err);
  auto& account_list = accounts.items();
  auto& warning_list = warnings.items();
  return Fetched{std::move(account_list), std::move(warning_list)};
}

}  // namespace app::client::aws
