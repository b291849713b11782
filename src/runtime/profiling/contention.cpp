/*
 * Collects waits into two tables, one for blocking and one for lock contention, each with one
 * record per distinct call stack. The slow recording functions first decide by the current rate or
 * fraction whether to keep an event, then capture the stack and add the delay to its record.
 * Mutex::LockSlow times a contended lock and can feed both tables. The settings are relaxed
 * atomics, so a change may reach other threads a little later.
 */
#include "runtime/profiling/contention.h"

#include <mutex>
#include <unordered_map>

#include "runtime/profiling/stack.h"

namespace runtime::profiling {
namespace contention_internal {

std::atomic<int64_t> g_block_rate{0};
std::atomic<int64_t> g_mutex_fraction{0};

}  // namespace contention_internal

namespace {

using contention_internal::g_block_rate;
using contention_internal::g_mutex_fraction;

// The hash covers the frames in order. Collisions cost only time, since the map still compares
// whole stacks.
struct StackHash {
  size_t operator()(const std::vector<uintptr_t>& s) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uintptr_t pc : s) h = (h ^ pc) * 0x100000001B3ull;
    return static_cast<size_t>(h);
  }
};

// `index_` maps a stack to its position in `records_`. Records are never removed or reordered, so
// positions stay valid.
class RecordTable {
 public:
  void Add(const uintptr_t* pcs, int n, int64_t ticks) {
    std::vector<uintptr_t> stack(pcs, pcs + n);
    std::lock_guard lock(mu_);
    // The size before the push is the position the new record will get. The stack has been moved
    // into the map by then, so the record copies it from the key.
    auto [it, inserted] = index_.try_emplace(std::move(stack), records_.size());
    if (inserted) records_.push_back({it->first, 0, 0});
    auto& rec = records_[it->second];
    rec.count++;
    rec.cycles += ticks;
  }
  std::vector<ContentionRecord> Snapshot() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Must stay a plain std::mutex: the profiled Mutex would record its own contention while held,
  // and so lock itself again.
  std::mutex mu_;
  std::unordered_map<std::vector<uintptr_t>, size_t, StackHash> index_;
  std::vector<ContentionRecord> records_;
};

// The table is never destroyed, so threads that still record during process exit find it intact.
RecordTable& BlockTable() {
  static auto* table = new RecordTable();
  return *table;
}
RecordTable& MutexTable() {
  static auto* table = new RecordTable();
  return *table;
}

// A per-thread xorshift generator, so no lock is needed. Zero would map to zero for good, hence
// the nonzero seed, mixed from the variable's address and the clock.
uint64_t Random() {
  thread_local uint64_t state = 0;
  if (state == 0) {
    state = reinterpret_cast<uintptr_t>(&state) ^ static_cast<uint64_t>(NowTicks()) ^
            0x9E3779B97F4A7C15ull;
    if (state == 0) state = 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

void SetBlockProfileRate(int64_t rate) {
  g_block_rate.store(rate > 0 ? rate : 0, std::memory_order_relaxed);
}
int64_t BlockProfileRate() { return g_block_rate.load(std::memory_order_relaxed); }

int64_t SetMutexProfileFraction(int64_t fraction) {
  if (fraction < 0) return g_mutex_fraction.load(std::memory_order_relaxed);
  return g_mutex_fraction.exchange(fraction, std::memory_order_relaxed);
}
int64_t MutexProfileFraction() { return g_mutex_fraction.load(std::memory_order_relaxed); }

// NowTicks counts nanoseconds, so the two must change together.
int64_t TicksPerSecond() { return 1'000'000'000; }

int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<ContentionRecord> BlockRecords() { return BlockTable().Snapshot(); }
std::vector<ContentionRecord> MutexRecords() { return MutexTable().Snapshot(); }

namespace contention_internal {

__attribute__((noinline)) void RecordBlockSlow(int64_t ticks, int skip) {
  // Works on one copy of the rate: it may have been switched off since the caller's check, and the
  // modulo below must not see zero.
  int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0 || ticks < 0) return;
  // Long waits are always kept; shorter ones with a chance proportional to
  // their length, so the total delay stays an unbiased estimate.
  int64_t ns = ticks * 1'000'000'000 / TicksPerSecond();
  // With a rate of 1000, a wait of 250 ns is kept for the 250 remainders from 0 to 249 out of
  // 1000.
  if (rate > 1 && ns < rate && static_cast<int64_t>(Random() % static_cast<uint64_t>(rate)) >= ns) {
    return;
  }
  uintptr_t pcs[kMaxStackDepth];
  int n = CaptureStack(pcs, kMaxStackDepth, skip);
  BlockTable().Add(pcs, n, ticks);
}

__attribute__((noinline)) void RecordContentionSlow(int64_t ticks, int skip) {
  int64_t fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0 || ticks < 0) return;
  if (fraction > 1 && Random() % static_cast<uint64_t>(fraction) != 0) return;
  uintptr_t pcs[kMaxStackDepth];
  int n = CaptureStack(pcs, kMaxStackDepth, skip);
  MutexTable().Add(pcs, n, ticks);
}

}  // namespace contention_internal

// Runs after try_lock has failed. With both profiles off it does not read the clock; otherwise the
// recording happens with `mu_` already held.
__attribute__((noinline)) void Mutex::LockSlow() {
  bool block = g_block_rate.load(std::memory_order_relaxed) > 0;
  bool contention = g_mutex_fraction.load(std::memory_order_relaxed) > 0;
  if (!block && !contention) {
    mu_.lock();
    return;
  }
  int64_t start = NowTicks();
  mu_.lock();
  int64_t waited = NowTicks() - start;
  // Skip this frame so that the stacks start where lock() was called.
  if (block) contention_internal::RecordBlockSlow(waited, 1);
  if (contention) contention_internal::RecordContentionSlow(waited, 1);
  // No tail call: the skipped frame must be this one.
  asm volatile("" ::: "memory");
}

}  // namespace runtime::profiling
