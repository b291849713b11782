// State shared between the allocation functions and the sampler.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime::profiling::heap_internal {

// Bytes this thread may still allocate before its next sample point.
extern thread_local int64_t t_countdown __attribute__((tls_model("initial-exec")));
// True while the sampler itself runs on this thread: its own allocations and
// releases must not recurse into it.
extern thread_local bool t_in_sampler __attribute__((tls_model("initial-exec")));
// True once any allocation was sampled: only then must releases be checked.
extern std::atomic<bool> g_tracking;

// A cheap pre-check of whether `ptr` may be a live sampled object: a table of
// per-slot counts over a hash of the address.
inline constexpr int kFilterBits = 16;
extern std::atomic<uint8_t> g_filter[1 << kFilterBits];

inline uint32_t FilterSlot(const void* ptr) {
  auto v = reinterpret_cast<uintptr_t>(ptr) >> 4;
  return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
}

}  // namespace runtime::profiling::heap_internal
