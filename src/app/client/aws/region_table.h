// The built-in table of the regions in which each supported service is
// offered, with the service's public regional API endpoint: every region's
// display name, and per service the region set and endpoint prefix of its
// descriptor.
#pragma once

#include <map>
#include <vector>

#include "app/models/ids.h"
#include "app/models/region.h"

namespace app::client::aws {

using RegionTable = std::map<models::ServiceID, std::vector<models::Region>>;

// Built once, on first use; read-only afterwards.
const RegionTable& Regions();

}  // namespace app::client::aws
