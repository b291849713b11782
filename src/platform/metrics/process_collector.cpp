/*
 * Each gathering reads the process's files under /proc afresh and turns them into samples, so no
 * reading is kept between calls. The helpers return nullopt when a file can't be opened or its
 * text isn't in the expected form, and Collect then leaves out that family instead of failing.
 * Text goes from ReadFile through Fields to ParseUint, and the numbers are scaled to seconds or
 * counts before Emit. The Family values tie each emitted number to its row in kSpecs.
 */
#include "platform/metrics/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/strings.h"

namespace platform::metrics {

namespace {

// The values index kSpecs, so both lists must keep the same order; kFamilies must stay last
// because it gives the array its size.
enum Family {
  kCpuSeconds,
  kOpenFds,
  kMaxFds,
  kVirtualMemory,
  kVirtualMemoryMax,
  kResidentMemory,
  kStartTime,
  kFamilies
};

constexpr FixedFamily kSpecs[kFamilies] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
     MetricType::kCounter},
    {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge},
    {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
     MetricType::kGauge},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
     MetricType::kGauge},
};

// An empty file gives an empty string, not nullopt: copying no characters sets the fail bit on s,
// while only in is checked.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Accepts only a string that is a number from end to end: "12" gives 12, while "", "-1", "12kB"
// and a value above 64 bits give nullopt.
std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs of blanks count as one separator, so no field is empty. The results are views into s, whose
// storage must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct Stat {
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t starttime = 0;
};

// The command name in the second field may hold spaces and parentheses, so
// the fields are counted from the last ")".
std::optional<Stat> ReadStat(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  // Searching from the end matters for a name such as "a) b", where the first ")" would shift
  // every later field.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto f = Fields(std::string_view(*text).substr(close + 1));
  // f[0] is field 3 (state); utime, stime and starttime are fields 14, 15, 22.
  if (f.size() < 20) return std::nullopt;
  // The index is the field number minus 3, so field 14 is f[11] and field 22 is f[19], which is
  // why at least 20 fields are needed.
  auto utime = ParseUint(f[11]), stime = ParseUint(f[12]), start = ParseUint(f[19]);
  if (!utime || !stime || !start) return std::nullopt;
  return Stat{*utime, *stime, *start};
}

std::optional<uint64_t> ReadBootTime(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  for (const std::string& line : base::Split(*text, '\n')) {
    auto f = Fields(line);
    if (f.size() == 2 && f[0] == "btime") return ParseUint(f[1]);
  }
  return std::nullopt;
}

// The soft limit of a row of the limits table; "unlimited" is the largest value.
std::optional<double> SoftLimit(const std::string& limits, std::string_view row) {
  for (const std::string& line : base::Split(limits, '\n')) {
    // The row name holds spaces itself, so it is cut off before splitting. In "Max open files 1024
    // 4096 files" the rest starts with 1024, the soft limit, followed by the hard one.
    if (!line.starts_with(row)) continue;
    auto f = Fields(std::string_view(line).substr(row.size()));
    if (f.empty()) return std::nullopt;
    if (f[0] == "unlimited") return 18446744073709551615.0;
    auto v = ParseUint(f[0]);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  return std::nullopt;
}

std::optional<double> CountFds(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    // The directory's own two entries are not descriptors.
    if (name != "." && name != "..") ++n;
  }
  closedir(dir);
  return static_cast<double>(n);
}

}  // namespace

// The base class is initialised first, so opts.ns is read before opts is moved into opts_.
ProcessCollector::ProcessCollector(ProcessCollectorOpts opts)
    : FixedFamiliesCollector(opts.ns, kSpecs), opts_(std::move(opts)) {}

base::Error ProcessCollector::Collect(std::vector<MetricFamily>& out) const {
  auto emit = [&](Family f, double value) { Emit(out, f, value); };

  const long clk_tck = sysconf(_SC_CLK_TCK);
  // CPU and start times are in clock ticks; 100 per second is assumed when sysconf gives no usable
  // rate. With it, 250 user and 50 system ticks make 3 seconds.
  const double ticks = clk_tck > 0 ? static_cast<double>(clk_tck) : 100;
  if (auto stat = ReadStat(opts_.proc_self + "/stat")) {
    emit(kCpuSeconds, static_cast<double>(stat->utime + stat->stime) / ticks);
    // starttime counts from boot, so the epoch time needs both files: btime 1700000000 and 4250
    // ticks at 100 per second give 1700000042.5. Without btime the CPU time is still reported.
    if (auto boot = ReadBootTime(opts_.proc_stat)) {
      emit(kStartTime, static_cast<double>(*boot) + static_cast<double>(stat->starttime) / ticks);
    }
  }
  if (auto fds = CountFds(opts_.proc_self + "/fd")) emit(kOpenFds, *fds);
  if (auto limits = ReadFile(opts_.proc_self + "/limits")) {
    if (auto v = SoftLimit(*limits, "Max open files")) emit(kMaxFds, *v);
    if (auto v = SoftLimit(*limits, "Max address space")) emit(kVirtualMemoryMax, *v);
  }
  return {};
}

}  // namespace platform::metrics
