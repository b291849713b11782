// Statistics of the C++ runtime: threads and the malloc heap. Families are
// named "cxx_..." so they cannot meet the process collector's names.
#pragma once

#include <string>
#include <vector>

#include "platform/metrics/fixed_families_collector.h"

namespace platform::metrics {

struct RuntimeCollectorOpts {
  // The process status file with the "Threads:" line.
  std::string proc_status = "/proc/self/status";
};

// Reports, all gauges:
//   cxx_threads                 threads of the process;
//   cxx_malloc_heap_bytes       bytes malloc took from the system for its arenas;
//   cxx_malloc_mmapped_bytes    bytes of blocks malloc serves with their own mapping;
//   cxx_malloc_in_use_bytes     bytes in allocated blocks, arenas and mappings alike;
//   cxx_malloc_free_bytes       bytes of free blocks malloc keeps in its arenas.
// A value that cannot be read is left out, and so are the malloc families when
// malloc is not glibc's own; collecting never fails.
class RuntimeCollector final : public FixedFamiliesCollector {
 public:
  explicit RuntimeCollector(RuntimeCollectorOpts opts = {});

  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  RuntimeCollectorOpts opts_;
};

}  // namespace platform::metrics
