// CPU profiling by SIGPROF sampling: while a profile runs, the process's CPU
// time is sampled at 100 Hz across all threads (ITIMER_PROF) and the stack of
// the interrupted thread is captured in the signal handler into a lock-free
// double buffer that the collecting thread drains. The handler is installed
// on the first profile only, never before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace runtime::profiling {

inline constexpr int kCpuProfileHz = 100;

struct CpuSample {
  std::vector<uintptr_t> stack;  // innermost first: the sampled pc, then call sites
  int64_t count = 0;
};

struct CpuProfileData {
  std::vector<CpuSample> samples;
  int64_t start_unix_nanos = 0;
  int64_t duration_nanos = 0;
  // Samples lost because the buffers were full.
  int64_t dropped = 0;
};

// Samples the process for `duration`. Only one profile runs at a time; a
// second caller gets an error. `stop`, when given, is polled and ends the
// span early when it returns true.
base::Result<CpuProfileData> CollectCpuProfile(std::chrono::nanoseconds duration,
                                               const std::function<bool()>& stop = {});

}  // namespace runtime::profiling
