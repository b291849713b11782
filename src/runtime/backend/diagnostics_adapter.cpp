/*
 * Answers the host's health and metrics calls. A health check is converted to a record, passed to
 * the handler and converted back, while metrics go from gatherer to text without involving a
 * handler. The gatherer is held by reference, so it must outlive the adapter.
 */
#include "runtime/backend/diagnostics_adapter.h"

#include <stdexcept>

#include "platform/metrics/text_format.h"
#include "runtime/backend/convert_from_protobuf.h"
#include "runtime/backend/convert_to_protobuf.h"

namespace runtime::backend {

base::Result<pluginv2::CheckHealthResponse> diagnosticsSDKAdapter::CheckHealth(
    const base::Context& ctx, const pluginv2::CheckHealthRequest& request) {
  if (!checkHealthHandler) {
    pluginv2::CheckHealthResponse ok;
    ok.set_status(pluginv2::CheckHealthResponse::OK);
    return ok;
  }
  // The handler gets a pointer to this local record, which is valid only until CheckHealth
  // returns.
  CheckHealthRequest converted = ConvertFromProtobuf().CheckHealthRequest(request);
  auto result = checkHealthHandler->CheckHealth(ctx, &converted);
  if (!result) return base::Fail(result.error());
  auto response = ConvertToProtobuf().CheckHealthResponse(*result);
  // A status the protocol cannot carry is a programming fault of the
  // plugin; it fails the call the way any other fault does.
  if (!response) throw std::runtime_error(response.error().Message());
  return *response;
}

// Context and request are ignored, so the caller's plugin context has no influence on the metrics.
// Failure to gather or to encode fails the call; no partial text is sent.
base::Result<pluginv2::CollectMetricsResponse> diagnosticsSDKAdapter::CollectMetrics(
    const base::Context&, const pluginv2::CollectMetricsRequest&) {
  auto families = metricGatherer.Gather();
  if (!families) return base::Fail(families.error());
  auto text = platform::metrics::EncodeText(*families);
  if (!text) return base::Fail(text.error());
  pluginv2::CollectMetricsResponse response;
  response.mutable_metrics()->set_prometheus(std::move(*text));
  return response;
}

}  // namespace runtime::backend
