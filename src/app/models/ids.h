// Identifiers of the discovery records: service keys, region codes and
// account numbers, all written in JSON as plain strings.
#pragma once

#include <string>

namespace app::models {

using ServiceID = std::string;  // e.g. "prometheus"
using RegionID = std::string;   // e.g. "eu-west-1"
using AccountID = std::string;  // e.g. "278723625599"

}  // namespace app::models
