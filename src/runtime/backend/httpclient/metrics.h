// The metric families of outbound data-source requests, registered in the
// process-wide registry at start so that they exist before any request.
#pragma once

#include <memory>

#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"

namespace runtime::backend::httpclient {

struct OutboundMetrics {
  std::shared_ptr<platform::metrics::CounterVec> request_total;
  std::shared_ptr<platform::metrics::HistogramVec> request_duration_seconds;
  std::shared_ptr<platform::metrics::HistogramVec> response_size_bytes;
  std::shared_ptr<platform::metrics::GaugeVec> response_size;
  std::shared_ptr<platform::metrics::GaugeVec> request_in_flight;
};

// The families, registered once in the default registry on first use.
const OutboundMetrics& DataSourceMetrics();

}  // namespace runtime::backend::httpclient
