// A supported AWS service and the host data-source plugin that serves it.
#pragma once

#include <string>

#include "app/models/ids.h"

namespace app::models {

struct Service {
  ServiceID ID;
  std::string Name;
  std::string Plugin;
  // True for services whose resources are not discovered.
  bool IsFlat = false;
};

}  // namespace app::models
