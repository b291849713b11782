// One AWS region in which a service is offered.
#pragma once

#include <string>

#include "app/models/ids.h"

namespace app::models {

struct Region {
  RegionID ID;
  std::string Name;  // display name; answers are sorted by it
  // Where the service's endpoint is in that region, for the UI only.
  std::string Endpoint;
};

}  // namespace app::models
