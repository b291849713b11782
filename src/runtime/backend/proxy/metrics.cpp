/*
 * Creates the histogram of secure SOCKS dial durations on the first call and returns the same one
 * afterwards.
 */
#include "runtime/backend/proxy/metrics.h"

#include "platform/metrics/buckets.h"
#include "platform/metrics/registry.h"

namespace runtime::backend::proxy {

platform::metrics::HistogramVec& SecureSocksRequestsDuration() {
  // The static pointer keeps the family alive, so the returned reference stays valid after the
  // call.
  static const std::shared_ptr<platform::metrics::HistogramVec> kFamily = [] {
    platform::metrics::HistogramOpts opts{.ns = "halvern",
                                          .name = "secure_socks_requests_duration",
                                          .help = "Duration of requests to the secure socks proxy",
                                          .buckets = platform::metrics::DefaultBuckets()};
    // The dialer passes its label values by position, in this order.
    std::vector<std::string> labels = {"code", "datasource", "datasource_type"};
    return platform::metrics::DefaultRegistry().NewOrDetached<platform::metrics::HistogramVec>(
        opts, labels);
  }();
  return *kFamily;
}

}  // namespace runtime::backend::proxy
