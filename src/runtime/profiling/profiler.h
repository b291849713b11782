// Profiling set-up at process start: reads the profiling switches, port and
// sampling rates from the environment and, when profiling is enabled, turns
// the samplers on and serves the profiles over HTTP from a thread of its own.
// When profiling is not enabled nothing is installed or started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "runtime/log/logger.h"

namespace runtime::profiling {

// What the environment asks for.
struct ProfilerSettings {
  bool enabled = false;
  std::string port;
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};

// Reads the settings, writing the deprecation warnings and the parse error
// lines on `logger` (but not "Profiling enabled"). When profiling is not
// enabled the other fields are left at their defaults.
ProfilerSettings ReadProfilerSettings(std::string_view plugin_id, const base::LookupEnvFunc& env,
                                      log::Logger& logger);

// Parses a signed decimal integer. Out-of-range values fail and leave the
// nearest 64-bit limit in `clamped`.
base::Result<int64_t> ParseInt64(std::string_view text, int64_t* clamped);

struct SetupOptions {
  // The environment; the process's when empty.
  base::LookupEnvFunc lookup_env;
  // Where lines go; the runtime's default logger when null.
  std::shared_ptr<log::Logger> logger;
  // Starts the server; tests replace it. Called with the port text.
  std::function<void(const std::string& port)> start_server;
};

// The process entry's first call, with the plugin ID.
void setupProfiler(std::string_view plugin_id);
void setupProfiler(std::string_view plugin_id, const SetupOptions& options);

// Binds ":" + port and serves the profiling endpoints on a detached thread
// for the life of the process, logging "Error Running profiler" on `logger`
// when the server stops with an error (by then the server is released) or
// its thread cannot start.
void StartProfilingServer(const std::string& port, const std::shared_ptr<log::Logger>& logger);

}  // namespace runtime::profiling
