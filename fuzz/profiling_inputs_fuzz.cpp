// The profiling endpoint's inputs from outside: the switches, port and
// sampling rates in the environment, and the addresses a client asks the
// symbol lookup for. Rates are signed decimal integers; out-of-range values
// fail and clamp to the nearest 64-bit limit, checked against that reading
// written out here.
//
// Input: one byte choosing the input. For the environment, a second byte
// says which of the six variables are set (one bit each), and their values
// follow in order, separated by NUL bytes. For the symbol lookup, the rest
// is the request body (POST) and the query (GET).
#include <fcntl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/profiling/endpoints.h"
#include "runtime/profiling/profiler.h"

namespace {

namespace prof = runtime::profiling;

constexpr std::array<std::string_view, 6> kNames = {
    "HV_PLUGIN_PROFILING_ENABLED",    "HV_PLUGINS_PROFILER",
    "HV_PLUGIN_PROFILING_PORT",       "HV_PLUGINS_PROFILER_PORT",
    "HV_PLUGIN_PROFILING_BLOCK_RATE", "HV_PLUGIN_PROFILING_MUTEX_RATE"};

struct Want {
  int64_t value = 0;
  bool ok = false;
};

Want Rate(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  __int128 v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    if (!over) v = v * 10 + (c - '0');
    if (v > (__int128{1} << 64)) over = true;
  }
  if (negative) v = -v;
  if (over || v > INT64_MAX) return {negative ? INT64_MIN : INT64_MAX, false};
  if (v < INT64_MIN) return {INT64_MIN, false};
  return {static_cast<int64_t>(v), true};
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void Environment(std::string_view rest) {
  if (rest.empty()) return;
  const uint8_t set = static_cast<uint8_t>(rest[0]);
  rest.remove_prefix(1);
  std::map<std::string, std::string, std::less<>> env;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if ((set & (1u << i)) == 0) continue;
    size_t nul = rest.find('\0');
    env[std::string(kNames[i])] = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  // Lines are rendered in full and thrown away.
  static const std::shared_ptr<runtime::log::Logger> logger =
      runtime::log::NewJsonLogger({.fd = open("/dev/null", O_WRONLY | O_CLOEXEC)});
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  prof::ProfilerSettings s = prof::ReadProfilerSettings("nimbrel-app", lookup, *logger);

  for (size_t i : {4, 5}) {
    auto it = env.find(kNames[i]);
    Want want = it == env.end() ? Want{} : Rate(it->second);
    if (it != env.end()) {
      int64_t clamped = 7;
      auto got = prof::ParseInt64(it->second, &clamped);
      Check(got.has_value() == want.ok);
      Check(got ? *got == want.value : clamped == want.value);
    }
    if (s.enabled) Check((i == 4 ? s.block_rate : s.mutex_rate) == want.value);
  }
}

void SymbolLookup(std::string_view rest) {
  static prof::Endpoints endpoints;
  for (const char* method : {"POST", "GET"}) {
    prof::ProfRequest req;
    req.method = method;
    req.path = "/debug/pprof/symbol";
    req.body = std::string(rest);
    req.raw_query = std::string(rest);
    prof::ProfResponse res = endpoints.Serve(req);
    Check(res.status == 200);
    Check(res.body.starts_with("num_symbols: 1\n"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    Environment(rest);
  } else {
    SymbolLookup(rest);
  }
  return 0;
}
