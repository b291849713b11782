// The built-in development data set answered when development mode is on.
#pragma once

#include <string_view>
#include <vector>

#include "app/models/account.h"
#include "app/models/region.h"
#include "app/models/resource.h"

namespace app::client::inmem {

inline constexpr std::string_view kAccountsWarning =
    "Returned accounts are fake results for development purposes";
inline constexpr std::string_view kResourcesWarning =
    "Returned resources are fake results for development purposes";

std::vector<models::Region> DevRegions();
std::vector<models::Account> DevAccounts();
std::vector<models::Resource> DevResources();

}  // namespace app::client::inmem
