// Account discovery through AWS Organizations: the accounts placed in the
// configured organisational units and, with traversal, in every unit nested
// below them. Failed listings become warnings; only a request whose context
// ends while results are handed over fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/api/client_interfaces.h"
#include "platform/aws/organizations.h"

namespace app::client::aws {

class AccountsClient : public api::AccountsClient {
 public:
  AccountsClient(std::vector<std::string> enabled_organizational_units,
                 std::shared_ptr<platform::aws::OrganizationsAPI> org_api);

  base::Result<models::AccountsResponse> FetchAccounts(const base::Context& ctx,
                                                       bool traversal_fetch) override;

 private:
  struct Fetched {
    std::vector<models::Account> accounts;
    std::vector<std::string> warnings;
  };

  base::Result<Fetched> fetchAllTheAccountsForTheWholeUnits(const base::Context& ctx,
                                                            const std::vector<std::string>& units,
                                                            bool traversal_fetch) const;
  base::Result<std::vector<platform::aws::organizations::Account>>
  fetchAccountsForOrganizationalUnit(const base::Context& ctx, const std::string& unit) const;
  base::Result<std::vector<platform::aws::organizations::OrganizationalUnit>>
  fetchChildrenForOrganizationalUnit(const base::Context& ctx, const std::string& unit) const;

  std::vector<std::string> enabledOrganizationalUnits;
  std::shared_ptr<platform::aws::OrganizationsAPI> orgAPI;
};

}  // namespace app::client::aws
