#include "runtime/profiling/core_profiling.h"

#include "base/core_hooks.h"
#include "runtime/profiling/contention.h"
#include "runtime/profiling/trace.h"

namespace runtime::profiling {

namespace {

// Two frames are the core's own (the hook and the condition variable's
// wait); the recorded stack starts where the waiting code called it.
constexpr int kCoreFrames = 2;

void Waited(std::chrono::nanoseconds waited) { RecordBlock(waited, kCoreFrames); }

void Contended(std::chrono::nanoseconds waited) { RecordContention(waited, kCoreFrames); }

bool Tracing() { return trace_internal::g_tracing.load(std::memory_order_relaxed); }

void SpanDone(std::string_view name, std::string_view category, int64_t start_ns, int64_t end_ns,
              int64_t track) {
  trace_internal::RecordOnTrack(name, category, start_ns, end_ns, track);
}

const base::CoreHooks kHooks{
    .waited = Waited,
    .contended = Contended,
    .tracing = Tracing,
    .span = SpanDone,
};

}  // namespace

void InstallCoreProfiling() { base::InstallCoreHooks(&kHooks); }

}  // namespace runtime::profiling
