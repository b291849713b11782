// Records of metrics collection: the host asks for the process's metrics and
// gets them in the Prometheus text exposition format.
#pragma once

#include <string>

#include "runtime/backend/plugin_context.h"

namespace runtime::backend {

struct CollectMetricsRequest {
  backend::PluginContext PluginContext{};
};

struct CollectMetricsResult {
  std::string PrometheusMetrics{};
};

}  // namespace runtime::backend
