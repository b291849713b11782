/*
 * Turns environment variables into running samplers and a profile server. setupProfiler reads the
 * settings, stops there if profiling is off, and otherwise sets the sampling rates before it
 * starts the server, so that requests find the samplers configured. Bad input doesn't end the
 * process: a malformed rate is logged and replaced, and a failure to bind, serve or start the
 * thread is only logged.
 */
#include "runtime/profiling/profiler.h"

#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/thread.h"
#include "runtime/profiling/contention.h"
#include "runtime/profiling/core_profiling.h"
#include "runtime/profiling/heap_sampler.h"
#include "runtime/profiling/server.h"

namespace runtime::profiling {
namespace {

// Holds the ID of the plugin to profile, where the newer switch below holds "true".
constexpr std::string_view kDeprecatedSwitch = "HV_PLUGINS_PROFILER";
constexpr std::string_view kSwitch = "HV_PLUGIN_PROFILING_ENABLED";
constexpr std::string_view kDeprecatedPort = "HV_PLUGINS_PROFILER_PORT";
constexpr std::string_view kPort = "HV_PLUGIN_PROFILING_PORT";
constexpr std::string_view kBlockRate = "HV_PLUGIN_PROFILING_BLOCK_RATE";
constexpr std::string_view kMutexRate = "HV_PLUGIN_PROFILING_MUTEX_RATE";
constexpr std::string_view kDefaultPort = "6060";

// Unset and empty both mean 0 without a log line. Bad text is logged and the clamped value used:
// "abc" gives 0, "99999999999999999999" the largest int64_t.
int64_t ReadRate(const base::LookupEnvFunc& env, std::string_view name, log::Logger& logger) {
  auto value = env(name);
  if (!value || value->empty()) return 0;
  int64_t clamped = 0;
  auto parsed = ParseInt64(*value, &clamped);
  if (parsed) return *parsed;
  logger.Error("Failed to parse environment variable as integer",
               {"envVar", std::string(name), "error", parsed.error()});
  return clamped;
}

}  // namespace

// Takes one optional sign, then digits alone: "+5" is 5, while "-", " 5" and "5x" are invalid
// syntax. `clamped` has a meaning only on failure; success leaves it 0.
base::Result<int64_t> ParseInt64(std::string_view text, int64_t* clamped) {
  *clamped = 0;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
  if (!valid) {
    return base::Fail(base::Errorf("parsing %q: invalid syntax", text));
  }
  // Magnitude first, so that the most negative value parses too.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // from_chars reports only what exceeds 64 unsigned bits, so the signed limit needs its own test.
  // The negative side reaches one further: 9223372036854775808 passes with a minus and fails
  // without.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    *clamped = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return base::Fail(base::Errorf("parsing %q: value out of range", text));
  }
  // Negated while still unsigned, since a magnitude of 2^63 doesn't fit in int64_t.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

ProfilerSettings ReadProfilerSettings(std::string_view plugin_id, const base::LookupEnvFunc& env,
                                      log::Logger& logger) {
  ProfilerSettings s;
  // When set, the deprecated switch decides alone: if it names another plugin, profiling stays off
  // even with the newer switch at "true".
  if (auto deprecated = env(kDeprecatedSwitch)) {
    s.enabled = *deprecated == plugin_id;
    if (s.enabled) {
      logger.Warn(
          "Use of HV_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
          "in the future. Please use HV_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    auto value = env(kSwitch);
    s.enabled = value && *value == "true";
  }
  if (!s.enabled) return s;

  // Here too the deprecated variable wins; the default applies only when neither is set.
  if (auto deprecated = env(kDeprecatedPort)) {
    s.port = *deprecated;
    logger.Warn(
        "Use of HV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use HV_PLUGIN_PROFILING_PORT instead.");
  } else if (auto port = env(kPort)) {
    s.port = *port;
  } else {
    s.port = std::string(kDefaultPort);
  }

  s.block_rate = ReadRate(env, kBlockRate, logger);
  s.mutex_rate = ReadRate(env, kMutexRate, logger);
  return s;
}

void setupProfiler(std::string_view plugin_id) { setupProfiler(plugin_id, SetupOptions{}); }

void setupProfiler(std::string_view plugin_id, const SetupOptions& options) {
  base::LookupEnvFunc env = options.lookup_env ? options.lookup_env : base::LookupEnv;
  std::shared_ptr<log::Logger> logger = options.logger ? options.logger : log::DefaultLogger();

  ProfilerSettings s = ReadProfilerSettings(plugin_id, env, *logger);
  if (!s.enabled) return;

  logger->Info("Profiling enabled", {"port", s.port, "blockProfileRate", s.block_rate,
                                     "mutexProfileRate", s.mutex_rate});

  SetBlockProfileRate(s.block_rate);
  // A negative fraction is not passed on, so the mutex sampler keeps its setting; the block rate
  // goes through whatever its sign.
  if (s.mutex_rate >= 0) SetMutexProfileFraction(s.mutex_rate);
  InstallCoreProfiling();
  // Sanitizer builds have no allocation hooks, so heap sampling isn't turned on there.
  if (AllocationHooksInstalled()) SetMemProfileRate(kDefaultMemProfileRate);

  if (options.start_server) {
    options.start_server(s.port);
  } else {
    StartProfilingServer(s.port, logger);
  }
}

void StartProfilingServer(const std::string& port, const std::shared_ptr<log::Logger>& logger) {
  // `port` and `logger` are captured by value, since the detached thread goes on after this
  // function has returned.
  base::Error started = base::StartDetachedThread("profiling", [port, logger] {
    // The serving thread owns the server: it lives as long as serving does,
    // which is the life of the process unless binding fails. It is gone
    // before the failure is logged, so nothing of it outlives the report.
    base::Error err;
    {
      ProfilingServer server(std::make_unique<Endpoints>());
      auto bound = server.Listen(port);
      err = bound ? server.Serve() : bound.error();
    }
    if (err) logger->Error("Error Running profiler", {"error", err});
  });
  // Profiling is a diagnostic: the plugin serves on without it.
  if (started) logger->Error("Error Running profiler", {"error", started});
}

}  // namespace runtime::profiling
