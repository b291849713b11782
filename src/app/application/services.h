// The fixed list of AWS services the app supports, in answer order.
#pragma once

#include <vector>

#include "app/models/service.h"

namespace app::application {

const std::vector<models::Service>& ServiceTable();

}  // namespace app::application
