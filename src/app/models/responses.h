// Answers of the discovery clients: results beside warning texts. Every list
// is absent (nullopt, JSON null), empty ([]) or filled, as the producer chose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/account.h"
#include "app/models/region.h"
#include "app/models/resource.h"

namespace app::models {

using WarningList = std::optional<std::vector<std::string>>;

struct AccountsResponse {
  std::optional<std::vector<Account>> Accounts;
  WarningList Warnings;
};

struct RegionsResponse {
  std::optional<std::vector<Region>> Regions;
  WarningList Warnings;
};

struct ResourcesResponse {
  std::optional<std::vector<Resource>> Resources;
  WarningList Warnings;
};

}  // namespace app::models
