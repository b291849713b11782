/*
 * Turns a health status into text.
 */
#include "runtime/backend/check_health.h"

namespace runtime::backend {

std::string ToString(HealthStatus status) {
  switch (status) {
    case HealthStatus::kUnknown:
      return "UNKNOWN";
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kError:
      return "ERROR";
  }
  // A value outside the enumerators, such as 7, falls past the switch and yields "7".
  return std::to_string(static_cast<int>(status));
}

}  // namespace runtime::backend
