// Resource usage of this process, read from /proc on every gathering.
#pragma once

#include <string>
#include <vector>

#include "platform/metrics/fixed_families_collector.h"

namespace platform::metrics {

struct ProcessCollectorOpts {
  // Where the process's stat, limits and fd entries are.
  std::string proc_self = "/proc/self";
  // The system-wide stat file with the boot time ("btime").
  std::string proc_stat = "/proc/stat";
  // Prefixed with "_" to every family name when not empty.
  std::string ns = {};
};

// Reports process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_max_bytes and process_start_time_seconds. It also
// describes process_resident_memory_bytes and process_virtual_memory_bytes,
// so nothing else can take those names, but does not report them. A value
// that cannot be read is left out; collecting never fails.
class ProcessCollector final : public FixedFamiliesCollector {
 public:
  explicit ProcessCollector(ProcessCollectorOpts opts = {});

  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  ProcessCollectorOpts opts_;
};

}  // namespace platform::metrics
