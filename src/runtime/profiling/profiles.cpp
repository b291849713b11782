/*
 * Converts sampler records into gzipped pprof profiles, in two ways. The free functions write the
 * totals they are given; the delta profilers remember each key's last totals and write what was
 * added since, except that in-use heap figures stay absolute. Either way the gzip stream is closed
 * only after the builder's Finish, which still sends the tables through it.
 */
#include "runtime/profiling/profiles.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/profiling/profile_builder.h"

namespace runtime::profiling {
namespace {

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Depends on the order of the addresses. `seed` lets equal stacks with different object sizes hash
// apart; a collision costs only time, as the map compares whole keys.
uint64_t HashStack(const std::vector<uintptr_t>& stack, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (uintptr_t pc : stack) h = (h ^ pc) * 0x100000001B3ull;
  return h;
}

// A builder whose output goes through `gz`.
ProfileBuilder NewBuilder(GzipWriter& gz, const std::vector<base::MemoryMapping>& mappings) {
  // The builder refers to `gz` and `mappings` without copying them, so both must outlive it.
  ProfileBuilder b([&gz](std::string_view piece) { gz.Write(piece); }, mappings);
  b.SetTimeNanos(NowUnixNanos());
  return b;
}

// The four types must stay in the order of the values array in AddHeapSample, because a value is
// matched to its type by position.
void HeapHeader(ProfileBuilder& b, int64_t rate) {
  b.SetPeriodType("space", "bytes");
  b.SetPeriod(rate);
  b.AddSampleType("alloc_objects", "count");
  b.AddSampleType("alloc_space", "bytes");
  b.AddSampleType("inuse_objects", "count");
  b.AddSampleType("inuse_space", "bytes");
}

void ContentionHeader(ProfileBuilder& b, int64_t period) {
  b.SetPeriodType("contentions", "count");
  b.SetPeriod(period);
  b.AddSampleType("contentions", "count");
  b.AddSampleType("delay", "nanoseconds");
}

// Location IDs of a heap stack without its leading allocator frames; the
// whole stack when nothing else is left.
std::vector<uint64_t> HeapLocations(ProfileBuilder& b, const std::vector<uintptr_t>& stack) {
  std::vector<uint64_t> locs = b.Locations(stack);
  size_t first = 0;
  while (first < locs.size() && IsAllocatorFrame(b.FunctionName(locs[first]))) ++first;
  // Frames run innermost first and only the leading run goes: operator new, Load, malloc, main
  // becomes Load, malloc, main.
  if (first < locs.size()) locs.erase(locs.begin(), locs.begin() + static_cast<ptrdiff_t>(first));
  return locs;
}

void AddHeapSample(ProfileBuilder& b, const std::vector<uintptr_t>& stack, uint64_t size,
                   int64_t alloc, int64_t inuse, int64_t rate) {
  auto sz = static_cast<int64_t>(size);
  auto [alloc_objects, alloc_space] = ScaleHeapSample(alloc, alloc * sz, rate);
  auto [inuse_objects, inuse_space] = ScaleHeapSample(inuse, inuse * sz, rate);
  if (alloc_objects == 0 && alloc_space == 0 && inuse_objects == 0 && inuse_space == 0) return;
  int64_t values[4] = {alloc_objects, alloc_space, inuse_objects, inuse_space};
  std::vector<NumLabel> labels;
  if (size != 0) labels.push_back({"bytes", sz});
  b.AddSample(HeapLocations(b, stack), values, labels);
}

int64_t TicksToNanos(int64_t ticks) {
  double ticks_per_ns = static_cast<double>(TicksPerSecond()) / 1e9;
  // At 3000000000 ticks per second, 3000 ticks are 1000 ns; a fraction is cut off.
  return static_cast<int64_t>(static_cast<double>(ticks) / ticks_per_ns);
}

std::vector<ContentionRecord> SortedByDelay(std::vector<ContentionRecord> records) {
  std::stable_sort(
      records.begin(), records.end(),
      [](const ContentionRecord& a, const ContentionRecord& b) { return a.cycles > b.cycles; });
  return records;
}

}  // namespace

std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate) {
  // Also keeps a zero count out of the division below and a zero average out of the scale.
  if (count == 0 || size == 0) return {0, 0};
  if (rate <= 1) return {count, size};
  double avg = static_cast<double>(size) / static_cast<double>(count);
  // An allocation of avg bytes is sampled with probability 1 - exp(-avg / rate), so dividing by
  // that estimates the true totals. With count 2, size 1024 and rate 524288, avg is 512 and the
  // scale about 1024.5, giving 2049 objects and 1049088 bytes.
  double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale),
          static_cast<int64_t>(static_cast<double>(size) * scale)};
}

// C names must match whole, the others by prefix, which takes in operator new[] and the hooks' own
// helpers. An unsymbolized frame has an empty name and so ends the trimming.
bool IsAllocatorFrame(const std::string& name) {
  return name == "malloc" || name == "calloc" || name == "realloc" ||
         name.starts_with("operator new") || name.starts_with("runtime::profiling::");
}

void WriteHeapProfile(GzipWriter& gz, const HeapSource& source, const RateSource& rate,
                      const std::vector<base::MemoryMapping>& mappings) {
  int64_t r = rate();
  auto records = source();
  ProfileBuilder b = NewBuilder(gz, mappings);
  HeapHeader(b, r);
  for (const auto& rec : records) {
    if (rec.alloc_objects == 0 && rec.free_objects == 0) continue;
    AddHeapSample(b, rec.stack, rec.object_size, rec.alloc_objects,
                  rec.alloc_objects - rec.free_objects, r);
  }
  b.Finish();
  gz.Close();
}

void WriteContentionProfile(GzipWriter& gz, const ContentionSource& source, int64_t period,
                            const std::vector<base::MemoryMapping>& mappings) {
  auto records = SortedByDelay(source());
  ProfileBuilder b = NewBuilder(gz, mappings);
  ContentionHeader(b, period);
  for (const auto& rec : records) {
    if (rec.count == 0 && rec.cycles == 0) continue;
    int64_t values[2] = {rec.count, TicksToNanos(rec.cycles)};
    b.AddSample(b.Locations(rec.stack), values);
  }
  b.Finish();
  gz.Close();
}

void WriteCpuProfile(GzipWriter& gz, const CpuProfileData& data,
                     const std::vector<base::MemoryMapping>& mappings) {
  // The nanoseconds one sample stands for: at 100 Hz, 10000000, so a stack seen 3 times counts
  // 30000000.
  constexpr int64_t kPeriod = 1'000'000'000 / kCpuProfileHz;
  ProfileBuilder b([&gz](std::string_view piece) { gz.Write(piece); }, mappings);
  // The start of the collection, not the time of writing that NewBuilder would set.
  b.SetTimeNanos(data.start_unix_nanos);
  b.SetDurationNanos(data.duration_nanos);
  b.SetPeriodType("cpu", "nanoseconds");
  b.SetPeriod(kPeriod);
  b.AddSampleType("samples", "count");
  b.AddSampleType("cpu", "nanoseconds");
  for (const auto& s : data.samples) {
    int64_t values[2] = {s.count, s.count * kPeriod};
    b.AddSample(b.Locations(s.stack), values);
  }
  b.Finish();
  gz.Close();
}

size_t HeapDeltaProfiler::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(HashStack(k.stack, k.size));
}

HeapDeltaProfiler::HeapDeltaProfiler(HeapSource source, RateSource rate)
    : source_(std::move(source)), rate_(std::move(rate)) {}

void HeapDeltaProfiler::Write(const GzipWriter::Sink& sink) {
  // Held until the stream is closed: entries_, mappings_ and gz_ are shared between calls, so a
  // second request waits for the first.
  std::lock_guard lock(mu_);
  int64_t rate = rate_();
  auto records = source_();
  if (!mappings_) mappings_ = base::ReadMemoryMappings();

  // Accumulation: several records may share a key.
  for (const auto& rec : records) {
    if (rec.alloc_objects == 0 && rec.free_objects == 0) continue;
    // Two records of one key with 3 and 4 allocations make one entry of 7. Entries stay between
    // calls for their prev_alloc.
    Entry& e = entries_[Key{rec.stack, rec.object_size}];
    e.acc_alloc += rec.alloc_objects;
    e.acc_inuse += rec.alloc_objects - rec.free_objects;
  }

  gz_.Reset(sink);
  ProfileBuilder b = NewBuilder(gz_, *mappings_);
  HeapHeader(b, rate);
  for (const auto& rec : records) {
    if (rec.alloc_objects == 0 && rec.free_objects == 0) continue;
    Entry& e = entries_[Key{rec.stack, rec.object_size}];
    // A cleared accumulator means the key was emitted earlier in this pass.
    if (e.acc_alloc == 0 && e.acc_inuse == 0) continue;
    // Allocations are a difference, in-use objects are not. Totals of 10 allocated and 4 freed
    // give 10 and 6 on the first call; 15 and 12 on the next give 5 and 3.
    int64_t allocs = e.acc_alloc - e.prev_alloc;
    if (allocs < 0) continue;
    int64_t inuse = e.acc_inuse;
    e.prev_alloc = e.acc_alloc;
    e.acc_alloc = 0;
    e.acc_inuse = 0;
    AddHeapSample(b, rec.stack, rec.object_size, allocs, inuse, rate);
  }
  b.Finish();
  gz_.Close();
}

size_t ContentionDeltaProfiler::KeyHash::operator()(const std::vector<uintptr_t>& k) const {
  return static_cast<size_t>(HashStack(k, 0));
}

ContentionDeltaProfiler::ContentionDeltaProfiler(ContentionKind kind, ContentionSource source)
    : source_(std::move(source)) {
  if (!source_) source_ = kind == ContentionKind::kBlock ? BlockRecords : MutexRecords;
}

void ContentionDeltaProfiler::Write(const GzipWriter::Sink& sink) {
  std::lock_guard lock(mu_);
  auto records = SortedByDelay(source_());
  if (!mappings_) mappings_ = base::ReadMemoryMappings();

  for (const auto& rec : records) {
    Entry& e = entries_[rec.stack];
    e.acc_count += rec.count;
    e.acc_cycles += rec.cycles;
  }

  gz_.Reset(sink);
  ProfileBuilder b = NewBuilder(gz_, *mappings_);
  ContentionHeader(b, 1);
  for (const auto& rec : records) {
    Entry& e = entries_[rec.stack];
    // Zeros mean that an earlier record with this stack has emitted the sum, or that there was
    // nothing to count.
    if (e.acc_count == 0 && e.acc_cycles == 0) continue;
    // The whole total is converted before subtracting, so cut-off fractions don't add up over many
    // calls. At 3 ticks per ns, 3000 ticks and then 4500 give 1000 ns and then 500 ns.
    int64_t delay_total = TicksToNanos(e.acc_cycles);
    int64_t contentions = e.acc_count - e.prev_count;
    int64_t delay = delay_total - e.prev_delay_ns;
    e.prev_count = e.acc_count;
    e.prev_delay_ns = delay_total;
    e.acc_count = 0;
    e.acc_cycles = 0;
    // The prev values are already updated here, so totals that fell become the new base: counts of
    // 10, 4 and 9 give 10, nothing and 5. An unchanged stack is left out too.
    if (contentions < 0 || delay < 0 || (contentions == 0 && delay == 0)) continue;
    int64_t values[2] = {contentions, delay};
    b.AddSample(b.Locations(rec.stack), values);
  }
  b.Finish();
  gz_.Close();
}

}  // namespace runtime::profiling
