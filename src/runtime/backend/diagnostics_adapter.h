// The diagnostics adapter: health checks go to the plugin's health handler
// through the chain when there is one (OK otherwise); metrics are read
// straight from the metrics registry in the Prometheus text format.
#pragma once

#include <memory>

#include "platform/metrics/collector.h"
#include "runtime/backend/grpcplugin/servers.h"
#include "runtime/backend/handler.h"

namespace runtime::backend {

class diagnosticsSDKAdapter final : public grpcplugin::DiagnosticsServer {
 public:
  diagnosticsSDKAdapter(const platform::metrics::Gatherer& gatherer,
                        std::shared_ptr<CheckHealthHandler> check_health_handler)
      : metricGatherer(gatherer), checkHealthHandler(std::move(check_health_handler)) {}

  base::Result<pluginv2::CheckHealthResponse> CheckHealth(
      const base::Context& ctx, const pluginv2::CheckHealthRequest& request) override;
  base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(
      const base::Context& ctx, const pluginv2::CollectMetricsRequest& request) override;
  // Without a handler the answer is fixed; metrics are gathered from memory.
  bool CheckHealthWithoutWaiting() const override { return !checkHealthHandler; }
  bool CollectMetricsWithoutWaiting() const override { return true; }

 private:
  const platform::metrics::Gatherer& metricGatherer;
  std::shared_ptr<CheckHealthHandler> checkHealthHandler;
};

}  // namespace runtime::backend
