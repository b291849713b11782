// Records of a health check: the request with its forwarded headers and the
// handler's verdict.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "runtime/backend/forwarded_headers.h"
#include "runtime/backend/plugin_context.h"

namespace runtime::backend {

struct CheckHealthRequest : ForwardedHeaderAccessors<CheckHealthRequest> {
  backend::PluginContext PluginContext{};
  // Forwarded headers under "http_" keys, one value each.
  ForwardedHeaderMap Headers{};
};

// The outcome of a health check. Values other than the three named ones can
// be held but cannot be sent to the host.
enum class HealthStatus : int { kUnknown = 0, kOk = 1, kError = 2 };

// "UNKNOWN", "OK", "ERROR", or the value in decimal.
std::string ToString(HealthStatus status);

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::kUnknown;
  std::string Message{};
  // One JSON document; empty for none.
  std::string JSONDetails{};
};

}  // namespace runtime::backend
