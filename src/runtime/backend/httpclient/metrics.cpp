/*
 * Builds the metric families for outbound data-source requests once and hands out the same set to
 * every caller. The first call creates them against the default registry and fills the record;
 * later calls only return a reference to it. The families share their instances through pointers,
 * so a copy of the record still updates the same metrics.
 */
#include "runtime/backend/httpclient/metrics.h"

#include "platform/metrics/buckets.h"
#include "platform/metrics/registry.h"

namespace runtime::backend::httpclient {

namespace metrics = platform::metrics;

// Initialization of the local static runs once even when several threads make the first call
// together, so callers need no lock. The reference stays valid until static destruction at process
// exit.
const OutboundMetrics& DataSourceMetrics() {
  static const OutboundMetrics kMetrics = [] {
    auto& registry = metrics::DefaultRegistry();
    const std::vector<std::string> request_labels = {"datasource_type", "code", "method",
                                                     "secure_socks_ds_proxy_enabled", "endpoint"};
    // Size and in-flight families leave out code and method, so requests that differ only in those
    // share one series.
    const std::vector<std::string> size_labels = {"datasource_type",
                                                  "secure_socks_ds_proxy_enabled", "endpoint"};
    OutboundMetrics m;
    m.request_total = registry.NewOrDetached<metrics::CounterVec>(
        metrics::Opts{.ns = "plugins",
                      .name = "datasource_request_total",
                      .help = "A counter for outgoing requests for an external data source"},
        request_labels);
    m.request_duration_seconds = registry.NewOrDetached<metrics::HistogramVec>(
        metrics::HistogramOpts{.ns = "plugins",
                               .name = "datasource_request_duration_seconds",
                               .help = "Duration of outgoing data source requests",
                               .buckets = metrics::DefaultBuckets()},
        request_labels);
    // The bounds double from 128 bytes to 1048576 (1 MiB); a larger response counts only in the
    // implicit overflow bucket.
    m.response_size_bytes = registry.NewOrDetached<metrics::HistogramVec>(
        metrics::HistogramOpts{.ns = "plugins",
                               .name = "datasource_response_size_bytes",
                               .help = "Size of data source responses",
                               .buckets = {128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768,
                                           65536, 131072, 262144, 524288, 1048576}},
        size_labels);
    m.response_size = registry.NewOrDetached<metrics::GaugeVec>(
        metrics::Opts{.ns = "plugins",
                      .name = "datasource_response_size",
                      .help = "Size of the last data source response"},
        size_labels);
    m.request_in_flight = registry.NewOrDetached<metrics::GaugeVec>(
        metrics::Opts{.ns = "plugins",
                      .name = "datasource_request_in_flight",
                      .help = "A gauge of outgoing data source requests currently being sent"},
        size_labels);
    return m;
  }();
  return kMetrics;
}

}  // namespace runtime::backend::httpclient
