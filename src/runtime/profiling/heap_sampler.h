// Allocation sampling behind the process's allocation functions. When a rate
// R is set, each thread samples on average one allocation per R bytes
// allocated (exponentially distributed intervals, so every byte is equally
// likely to be picked); a sampled allocation is counted per (call stack,
// object size), and its later release is counted against the same record.
// With the rate at 0 the allocation path costs one thread-local subtraction
// and the release path one relaxed atomic load.
#pragma once

#include <cstdint>
#include <vector>

namespace runtime::profiling {

// The average number of bytes between samples that profiling turns on.
inline constexpr int64_t kDefaultMemProfileRate = 524288;

// Sets the sampling rate in bytes; 0 or less turns sampling off. Other threads
// pick the new rate up at their next sample point; the calling thread at once.
void SetMemProfileRate(int64_t rate);
int64_t MemProfileRate();

// Cumulative counts of one (call stack, object size) since sampling began.
struct HeapRecord {
  std::vector<uintptr_t> stack;  // call sites, innermost first
  uint64_t object_size = 0;
  int64_t alloc_objects = 0;
  int64_t free_objects = 0;
};

// A copy of every record, in the order the records were created.
std::vector<HeapRecord> HeapRecords();

// Whether the allocation functions of this binary are the sampling ones
// (not under sanitizers, which bring their own allocator).
bool AllocationHooksInstalled();

namespace heap_internal {

// Called by the allocation functions when the thread's countdown ran out.
void OnSamplePoint(void* ptr, uint64_t size);
// Called on release when some sampled object may still be alive.
void OnRelease(void* ptr);

}  // namespace heap_internal
}  // namespace runtime::profiling
