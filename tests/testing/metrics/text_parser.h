// A strict reader of the text exposition format, written apart from the
// writer so tests can check that a payload reads back as what was gathered.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/metrics/family.h"

namespace platform::metrics::testing {

// Reads a whole payload. Rejects anything a scraper would reject or that our
// writer should never produce: a missing final newline, samples before their
// # TYPE line, a family written twice, bad escapes, histogram buckets out of
// order, without +Inf, or disagreeing with _count. Histogram buckets come back
// without the +Inf one, as the registry hands them out.
base::Result<std::vector<MetricFamily>> ParseText(std::string_view payload);

}  // namespace platform::metrics::testing
