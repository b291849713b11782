/*
 * Reports the thread count from the process status file and the heap figures from glibc's
 * mallinfo2, both read anew on every gathering. The two sources are independent: an unreadable
 * thread count doesn't hold back the malloc families, nor the reverse. Family values pick the row
 * of kFamilyList that each number is emitted under.
 */
#include "platform/metrics/runtime_collector.h"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>

namespace platform::metrics {

namespace {

// The order must match kFamilyList, which is indexed by these values; kFamilies is its size.
enum Family { kThreads, kHeap, kMmapped, kInUse, kFree, kFamilies };

constexpr FixedFamily kFamilyList[kFamilies] = {
    {"cxx_threads", "Number of OS threads in the process.", MetricType::kGauge},
    {"cxx_malloc_heap_bytes", "Number of bytes malloc obtained from the system for its arenas.",
     MetricType::kGauge},
    {"cxx_malloc_mmapped_bytes",
     "Number of bytes in blocks malloc allocated with a memory mapping of their own.",
     MetricType::kGauge},
    {"cxx_malloc_in_use_bytes", "Number of bytes in allocated malloc blocks.", MetricType::kGauge},
    {"cxx_malloc_free_bytes", "Number of bytes in free blocks held by malloc.", MetricType::kGauge},
};

std::optional<double> ReadThreads(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // A file that could not be opened makes the first getline fail, so it ends in nullopt like a
  // file without the line.
  while (std::getline(in, line)) {
    std::string_view v = line;
    if (!v.starts_with("Threads:")) continue;
    // Drops the 8 characters of "Threads:", then the blanks, so "Threads:\t12" leaves "12".
    v.remove_prefix(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    uint64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr == v.data()) return std::nullopt;
    return static_cast<double>(n);
  }
  return std::nullopt;
}

}  // namespace

RuntimeCollector::RuntimeCollector(RuntimeCollectorOpts opts)
    : FixedFamiliesCollector("", kFamilyList), opts_(std::move(opts)) {}

base::Error RuntimeCollector::Collect(std::vector<MetricFamily>& out) const {
  auto emit = [&](Family f, double value) { Emit(out, f, value); };
  if (auto threads = ReadThreads(opts_.proc_status)) emit(kThreads, *threads);
  // The struct keyword is required, because the function of the same name hides the type.
  struct mallinfo2 mi = mallinfo2();
  // All zero when another allocator (a sanitizer's, say) replaced malloc:
  // then there is nothing to report.
  if (mi.arena == 0 && mi.hblkhd == 0) return {};
  emit(kHeap, static_cast<double>(mi.arena));
  emit(kMmapped, static_cast<double>(mi.hblkhd));
  // uordblks covers the arenas only, so mapped blocks are added: 3000 bytes there and 1000 mapped
  // give 4000.
  emit(kInUse, static_cast<double>(mi.uordblks + mi.hblkhd));
  emit(kFree, static_cast<double>(mi.fordblks));
  return {};
}

}  // namespace platform::metrics
