// AWS Organizations: the operations account discovery uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"

namespace platform::aws {

namespace organizations {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "Organizations";

struct ListAccountsForParentInput {
  std::string ParentId{};
  std::optional<std::string> NextToken{};
  std::optional<int32_t> MaxResults{};
};

struct Account {
  std::string Id{};
  std::string Arn{};
  std::string Email{};
  std::string Name{};
  // "ACTIVE", "SUSPENDED", "PENDING_CLOSURE", ...
  std::string Status{};
  std::string JoinedMethod{};
};

struct ListAccountsForParentOutput {
  std::vector<Account> Accounts{};
  std::optional<std::string> NextToken{};
};

struct ListOrganizationalUnitsForParentInput {
  std::string ParentId{};
  std::optional<std::string> NextToken{};
  std::optional<int32_t> MaxResults{};
};

struct OrganizationalUnit {
  std::string Id{};
  std::string Arn{};
  std::string Name{};
};

struct ListOrganizationalUnitsForParentOutput {
  std::vector<OrganizationalUnit> OrganizationalUnits{};
  std::optional<std::string> NextToken{};
};

}  // namespace organizations

class OrganizationsAPI {
 public:
  virtual ~OrganizationsAPI() = default;
  virtual base::Result<organizations::ListAccountsForParentOutput> ListAccountsForParent(
      const base::Context& ctx, const organizations::ListAccountsForParentInput& in) = 0;
  virtual base::Result<organizations::ListOrganizationalUnitsForParentOutput>
  ListOrganizationalUnitsForParent(
      const base::Context& ctx, const organizations::ListOrganizationalUnitsForParentInput& in) = 0;
};

// Organizations has one endpoint per partition; without a configured region
// the commercial partition's is used.
std::shared_ptr<OrganizationsAPI> NewOrganizationsClient(const Config& cfg);

}  // namespace platform::aws
