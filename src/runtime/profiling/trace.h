// Execution traces of the process's own events, in the Chrome trace-event JSON
// format (chrome://tracing, Perfetto, speedscope). Code marks spans with a
// TraceEvent; while no trace is being taken a TraceEvent costs one relaxed
// atomic load and records nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runtime::profiling {

namespace trace_internal {
extern std::atomic<bool> g_tracing;
void Record(std::string_view name, std::string_view category, int64_t start_ns, int64_t end_ns);
// As Record, on the track `tid` rather than the calling thread's.
void RecordOnTrack(std::string_view name, std::string_view category, int64_t start_ns,
                   int64_t end_ns, int64_t tid);
int64_t NowNanos();
}  // namespace trace_internal

// Marks the span from construction to destruction as one complete event.
class TraceEvent {
 public:
  explicit TraceEvent(std::string_view name, std::string_view category = "app")
      : name_(name), category_(category) {
    if (trace_internal::g_tracing.load(std::memory_order_relaxed)) {
      start_ns_ = trace_internal::NowNanos();
    }
  }
  ~TraceEvent() {
    if (start_ns_ != 0 && trace_internal::g_tracing.load(std::memory_order_relaxed)) {
      trace_internal::Record(name_, category_, start_ns_, trace_internal::NowNanos());
    }
  }
  TraceEvent(const TraceEvent&) = delete;
  TraceEvent& operator=(const TraceEvent&) = delete;

 private:
  // Callers pass literals or texts that outlive the span.
  std::string_view name_;
  std::string_view category_;
  int64_t start_ns_ = 0;
};

// Records every TraceEvent that ends within `duration` (or until `stop`
// returns true) and returns the trace as a JSON document:
// {"traceEvents":[{"name":..,"cat":..,"ph":"X","ts":µs,"dur":µs,"pid":..,"tid":..},...],
//  "displayTimeUnit":"ns"}. Only one trace runs at a time.
base::Result<std::string> CollectTrace(std::chrono::nanoseconds duration,
                                       const std::function<bool()>& stop = {});

}  // namespace runtime::profiling
