#include "runtime/profiling/heap_sampler.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "runtime/profiling/heap_sampler_internal.h"
#include "runtime/profiling/stack.h"

namespace runtime::profiling {
namespace heap_internal {

thread_local int64_t t_countdown __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool t_in_sampler __attribute__((tls_model("initial-exec"))) = false;
std::atomic<bool> g_tracking{false};
std::atomic<uint8_t> g_filter[1 << kFilterBits];

}  // namespace heap_internal

namespace {

using namespace heap_internal;

// A thread with sampling off checks again after this many bytes, so that a
// rate set later reaches threads that already exist.
constexpr int64_t kRecheckBytes = int64_t{64} << 20;

std::atomic<int64_t> g_rate{0};

thread_local uint64_t t_rng __attribute__((tls_model("initial-exec"))) = 0;

uint64_t NextRandom() {
  if (t_rng == 0) {
    t_rng = reinterpret_cast<uintptr_t>(&t_rng) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            0x2545F4914F6CDD1Dull;
    if (t_rng == 0) t_rng = 1;
  }
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  return t_rng;
}

int64_t NextInterval(int64_t rate) {
  if (rate <= 0) return kRecheckBytes;
  if (rate == 1) return 0;
  // Exponential with mean `rate`: -ln(U) * rate with U uniform in (0, 1].
  double u = (static_cast<double>(NextRandom() >> 11) + 1.0) / 9007199254740992.0;
  double next = -std::log(u) * static_cast<double>(rate);
  if (next > static_cast<double>(kRecheckBytes) * 16)
    next = static_cast<double>(kRecheckBytes) * 16;
  return static_cast<int64_t>(next);
}

struct Bucket {
  std::vector<uintptr_t> stack;
  uint64_t size = 0;
  int64_t allocs = 0;
  int64_t frees = 0;
};

struct BucketKey {
  std::vector<uintptr_t> stack;
  uint64_t size;
  bool operator==(const BucketKey&) const = default;
};

struct BucketKeyHash {
  size_t operator()(const BucketKey& k) const {
    uint64_t h = k.size * 0x9E3779B97F4A7C15ull;
    for (uintptr_t pc : k.stack) h = (h ^ pc) * 0x100000001B3ull;
    return static_cast<size_t>(h);
  }
};

// Never destroyed: allocation functions may run after static destructors.
struct HeapTable {
  std::mutex mu;
  std::unordered_map<BucketKey, Bucket*, BucketKeyHash> buckets;
  std::vector<Bucket*> order;
  std::unordered_map<uintptr_t, Bucket*> live;
};

// Marks the calling thread as inside the sampler for a scope: its
// allocations are then neither sampled nor tracked.
class InSampler {
 public:
  InSampler() : saved_(t_in_sampler) { t_in_sampler = true; }
  ~InSampler() { t_in_sampler = saved_; }
  InSampler(const InSampler&) = delete;
  InSampler& operator=(const InSampler&) = delete;

 private:
  bool saved_;
};

HeapTable& Table() {
  static HeapTable* table = [] {
    InSampler in_sampler;
    return new HeapTable();
  }();
  return *table;
}

void ForkPrepare() { Table().mu.lock(); }
void ForkRelease() { Table().mu.unlock(); }

}  // namespace

void SetMemProfileRate(int64_t rate) {
  static std::once_flag fork_handlers;
  if (rate > 0) {
    Table();
    std::call_once(fork_handlers, [] { pthread_atfork(ForkPrepare, ForkRelease, ForkRelease); });
  }
  g_rate.store(rate > 0 ? rate : 0, std::memory_order_relaxed);
  t_countdown = NextInterval(rate);
}

int64_t MemProfileRate() { return g_rate.load(std::memory_order_relaxed); }

std::vector<HeapRecord> HeapRecords() {
  auto& table = Table();
  // The copies are made under the lock. Were one of them sampled, the sample
  // would wait for the lock this thread holds, and so would every thread
  // that allocated after it; they are the profiler's own anyway.
  InSampler in_sampler;
  std::vector<HeapRecord> out;
  std::lock_guard lock(table.mu);
  out.reserve(table.order.size());
  for (const Bucket* b : table.order) out.push_back({b->stack, b->size, b->allocs, b->frees});
  return out;
}

namespace heap_internal {

void OnSamplePoint(void* ptr, uint64_t size) {
  int64_t rate = g_rate.load(std::memory_order_relaxed);
  if (t_in_sampler || rate <= 0 || ptr == nullptr) {
    t_countdown = NextInterval(rate);
    return;
  }
  t_in_sampler = true;
  uintptr_t pcs[kMaxStackDepth];
  int n = CaptureStack(pcs, kMaxStackDepth, 0);
  auto& table = Table();
  {
    std::lock_guard lock(table.mu);
    BucketKey key{std::vector<uintptr_t>(pcs, pcs + n), size};
    auto [it, inserted] = table.buckets.try_emplace(std::move(key), nullptr);
    if (inserted) {
      it->second = new Bucket{it->first.stack, size, 0, 0};
      table.order.push_back(it->second);
    }
    it->second->allocs++;
    auto [lit, fresh] = table.live.try_emplace(reinterpret_cast<uintptr_t>(ptr), it->second);
    if (fresh) {
      auto& slot = g_filter[FilterSlot(ptr)];
      uint8_t c = slot.load(std::memory_order_relaxed);
      // A saturated slot stays "maybe" for good rather than undercounting.
      if (c < 255) slot.store(c + 1, std::memory_order_relaxed);
    } else {
      // An address released behind our back and handed out again.
      lit->second->frees++;
      lit->second = it->second;
    }
  }
  g_tracking.store(true, std::memory_order_relaxed);
  t_countdown = NextInterval(rate);
  t_in_sampler = false;
}

void OnRelease(void* ptr) {
  if (t_in_sampler) return;
  auto& slot = g_filter[FilterSlot(ptr)];
  if (slot.load(std::memory_order_relaxed) == 0) return;
  t_in_sampler = true;
  auto& table = Table();
  {
    std::lock_guard lock(table.mu);
    auto it = table.live.find(reinterpret_cast<uintptr_t>(ptr));
    if (it != table.live.end()) {
      it->second->frees++;
      table.live.erase(it);
      uint8_t c = slot.load(std::memory_order_relaxed);
      if (c < 255) slot.store(c - 1, std::memory_order_relaxed);
    }
  }
  t_in_sampler = false;
}

}  // namespace heap_internal
}  // namespace runtime::profiling
