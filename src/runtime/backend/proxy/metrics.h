// The metric family of requests through the secure SOCKS proxy, registered
// in the process-wide registry at start.
#pragma once

#include <memory>

#include "platform/metrics/histogram.h"

namespace runtime::backend::proxy {

// "halvern_secure_socks_requests_duration", labels code, datasource,
// datasource_type; registered once in the default registry on first use.
platform::metrics::HistogramVec& SecureSocksRequestsDuration();

}  // namespace runtime::backend::proxy
