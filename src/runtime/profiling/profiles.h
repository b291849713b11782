// The profiles the endpoint serves, each written as one gzip member holding a
// profile.proto message: the cumulative heap, block and mutex profiles, the
// CPU profile, and the delta profilers that report growth since the previous
// request of their kind.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/symbolizer.h"
#include "runtime/profiling/contention.h"
#include "runtime/profiling/cpu_profiler.h"
#include "runtime/profiling/gzip_writer.h"
#include "runtime/profiling/heap_sampler.h"

namespace runtime::profiling {

// Undoes the sampling of the heap profile for `count` objects of `size` total
// bytes at sampling rate `rate`: each sampled object stands for
// 1 / (1 - e^(-avg/rate)) objects, where avg is the average object size.
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate);

// Whether a frame's function belongs to the allocator (dropped from the top of
// heap stacks so that they start where the program allocated).
bool IsAllocatorFrame(const std::string& function_name);

enum class ContentionKind { kBlock, kMutex };

using HeapSource = std::function<std::vector<HeapRecord>()>;
using ContentionSource = std::function<std::vector<ContentionRecord>()>;
using RateSource = std::function<int64_t()>;

// Cumulative profiles since start.
void WriteHeapProfile(GzipWriter& gz, const HeapSource& source, const RateSource& rate,
                      const std::vector<base::MemoryMapping>& mappings);
void WriteContentionProfile(GzipWriter& gz, const ContentionSource& source, int64_t period,
                            const std::vector<base::MemoryMapping>& mappings);
void WriteCpuProfile(GzipWriter& gz, const CpuProfileData& data,
                     const std::vector<base::MemoryMapping>& mappings);

// The heap delta profiler: one per process, requests serialised by its lock.
class HeapDeltaProfiler {
 public:
  explicit HeapDeltaProfiler(HeapSource source = HeapRecords, RateSource rate = MemProfileRate);

  // Writes one delta profile to `sink`. Errors of the sink are ignored: the
  // reader gets a cut body.
  void Write(const GzipWriter::Sink& sink);

 private:
  struct Key {
    std::vector<uintptr_t> stack;
    uint64_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    int64_t acc_alloc = 0;
    int64_t acc_inuse = 0;
    int64_t prev_alloc = 0;
  };

  std::mutex mu_;
  HeapSource source_;
  RateSource rate_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::optional<std::vector<base::MemoryMapping>> mappings_;
  GzipWriter gz_;
};

// The block or mutex delta profiler.
class ContentionDeltaProfiler {
 public:
  explicit ContentionDeltaProfiler(ContentionKind kind, ContentionSource source = {});

  void Write(const GzipWriter::Sink& sink);

 private:
  struct KeyHash {
    size_t operator()(const std::vector<uintptr_t>& k) const;
  };
  struct Entry {
    int64_t acc_count = 0;
    int64_t acc_cycles = 0;
    int64_t prev_count = 0;
    int64_t prev_delay_ns = 0;
  };

  std::mutex mu_;
  ContentionSource source_;
  std::unordered_map<std::vector<uintptr_t>, Entry, KeyHash> entries_;
  std::optional<std::vector<base::MemoryMapping>> mappings_;
  GzipWriter gz_;
};

}  // namespace runtime::profiling
