// Records of blocking and lock contention with their call stacks, sampled as
// the block profile rate and the mutex profile fraction ask. Disabled
// recording costs one relaxed atomic load at the call site.
//
// Delays are kept in ticks of the steady clock (TicksPerSecond per second)
// and converted to nanoseconds when profiles are written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace runtime::profiling {

// Block profile rate: 0 or less off; 1 records every blocking event; a larger
// value samples about one event per that many nanoseconds spent blocked.
void SetBlockProfileRate(int64_t rate);
int64_t BlockProfileRate();

// Mutex profile fraction: 0 off; n records on average one contention event in
// n. A negative value leaves the fraction unchanged. Returns the previous one.
int64_t SetMutexProfileFraction(int64_t fraction);
int64_t MutexProfileFraction();

// The tick rate of recorded delays.
int64_t TicksPerSecond();
// The current tick, for measuring a wait.
int64_t NowTicks();

// Cumulative counts of one call stack since start.
struct ContentionRecord {
  std::vector<uintptr_t> stack;  // call sites, innermost first
  int64_t count = 0;
  int64_t cycles = 0;  // total delay in ticks
};

// Copies of the records, in creation order.
std::vector<ContentionRecord> BlockRecords();
std::vector<ContentionRecord> MutexRecords();

namespace contention_internal {
extern std::atomic<int64_t> g_block_rate;
extern std::atomic<int64_t> g_mutex_fraction;
void RecordBlockSlow(int64_t ticks, int skip);
void RecordContentionSlow(int64_t ticks, int skip);
}  // namespace contention_internal

// Records that the calling code was blocked for `ticks` (from NowTicks
// differences). The stack starts at the caller; `skip` drops further frames.
inline void RecordBlock(int64_t ticks, int skip = 0) {
  if (contention_internal::g_block_rate.load(std::memory_order_relaxed) > 0) {
    contention_internal::RecordBlockSlow(ticks, skip);
  }
}
inline void RecordBlock(std::chrono::nanoseconds blocked, int skip = 0) {
  RecordBlock(blocked.count() * TicksPerSecond() / 1'000'000'000, skip);
}

// Records that the caller waited `ticks` for a lock another task held.
inline void RecordContention(int64_t ticks, int skip = 0) {
  if (contention_internal::g_mutex_fraction.load(std::memory_order_relaxed) > 0) {
    contention_internal::RecordContentionSlow(ticks, skip);
  }
}
inline void RecordContention(std::chrono::nanoseconds waited, int skip = 0) {
  RecordContention(waited.count() * TicksPerSecond() / 1'000'000'000, skip);
}

// A drop-in for std::mutex whose contended acquisitions are recorded in the
// mutex profile and, as blocking, in the block profile. An uncontended lock
// costs what std::mutex costs.
class Mutex {
 public:
  void lock() {
    if (!mu_.try_lock()) LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  void LockSlow();

  std::mutex mu_;
};

}  // namespace runtime::profiling
