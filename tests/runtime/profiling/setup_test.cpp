/*
 * Checks how the profiler is set up from environment variables: whether a server is started, on
 * which port, with which sampling rates, and what is logged on the way. The environment, the
 * logger and the server start are replaced through SetupOptions, so the table runs without
 * touching real variables or opening a port. Each row compares the port handed over and the
 * complete list of log lines in order. Separate tests cover the rates that take effect, a server
 * thread that cannot start, and the integer parser. Sampling rates are shared by the whole
 * process, so tests that change them set them back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "runtime/profiling/contention.h"
#include "runtime/profiling/profiler.h"
#include "testing/capture_logger.h"

namespace runtime::profiling {
namespace {

using testing_support::CaptureLogger;
using Env = std::map<std::string, std::string>;

constexpr char kDeprecatedSwitchWarning[] =
    "Use of HV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in "
    "the future. Please use HV_PLUGIN_PROFILING_ENABLED instead.";
constexpr char kDeprecatedPortWarning[] =
    "Use of HV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported "
    "in the future. Please use HV_PLUGIN_PROFILING_PORT instead.";
constexpr char kParseError[] = "Failed to parse environment variable as integer";

// One expected line: level, message, and the text of every argument
// (numbers as decimal text).
struct Line {
  log::Level level;
  std::string message;
  std::vector<std::string> args;
};

// Integers are turned into decimal text here so that a row can list its arguments as plain
// strings; other kinds go through the logger's own conversion.
std::string ArgText(const log::Value& v) {
  if (auto i = std::get_if<int64_t>(&v.get())) return std::to_string(*i);
  return CaptureLogger::Text(v);
}

struct SetupCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  std::string name;
  Env env;
  std::optional<std::string> server_port;  // nullopt: no server started
  std::vector<Line> lines;
};

// The closing line of a successful setup, with its arguments flattened into name and value in
// turn. The rates default to 0, as when neither variable is set.
std::vector<Line> Enabled(std::string port, std::string block = "0", std::string mutex = "0") {
  return {{log::Level::kInfo,
           "Profiling enabled",
           {"port", port, "blockProfileRate", block, "mutexProfileRate", mutex}}};
}

// Order matters in the comparison: warnings and parse errors come before the line that reports
// profiling as enabled.
std::vector<Line> Concat(std::vector<Line> a, const std::vector<Line>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SetupProfilerTest : public ::testing::TestWithParam<SetupCase> {
 protected:
  // Some rows set real rates, such as 5 for blocking, which would otherwise carry over into later
  // tests.
  void TearDown() override {
    SetBlockProfileRate(0);
    SetMutexProfileFraction(0);
  }
};

TEST_P(SetupProfilerTest, DecidesFromEnvironmentAndLogs) {
  const SetupCase& c = GetParam();
  auto logger = std::make_shared<CaptureLogger>();
  // Stays empty unless the server is started, so a start with an empty port differs from no start
  // at all.
  std::optional<std::string> started;
  SetupOptions options;
  // A variable that is absent gives nullopt and one set to nothing gives an empty string. The rows
  // with an empty deprecated variable depend on that difference.
  options.lookup_env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  options.logger = logger;
  // Captures a local by reference and is read right after the setup returns, so the start must be
  // requested within that call.
  options.start_server = [&](const std::string& port) { started = port; };

  setupProfiler("nimbrel-app", options);

  EXPECT_EQ(started, c.server_port);
  auto lines = logger->lines();
  // Fatal on a mismatch, because the loop indexes the expected lines by the position of the logged
  // ones.
  ASSERT_EQ(lines.size(), c.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].message);
    EXPECT_EQ(lines[i].level, c.lines[i].level);
    EXPECT_EQ(lines[i].message, c.lines[i].message);
    std::vector<std::string> args;
    for (const auto& a : lines[i].args) args.push_back(ArgText(a));
    EXPECT_EQ(args, c.lines[i].args);
  }
}

// Only the exact text "true" enables profiling. A deprecated switch that is present decides alone,
// even when empty or naming another plugin, and a deprecated port beats the newer one; using
// either logs a warning. The port is passed on unchecked. Rates are read only when enabled: an
// empty one is 0 without an error, bad syntax is logged and gives 0, and a value beyond 64 bits is
// logged and clamped to the nearest bound. The block rate is handled before the mutex rate.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupProfilerTest,
    ::testing::Values(
        SetupCase{"NothingSet", {}, std::nullopt, {}},
        SetupCase{"Enabled", {{"HV_PLUGIN_PROFILING_ENABLED", "true"}}, "6060", Enabled("6060")},
        SetupCase{
            "EnabledCapitalised", {{"HV_PLUGIN_PROFILING_ENABLED", "True"}}, std::nullopt, {}},
        SetupCase{"EnabledOne", {{"HV_PLUGIN_PROFILING_ENABLED", "1"}}, std::nullopt, {}},
        SetupCase{"DeprecatedSwitchOurs",
                  {{"HV_PLUGINS_PROFILER", "nimbrel-app"}},
                  "6060",
                  Concat({{log::Level::kWarn, kDeprecatedSwitchWarning, {}}}, Enabled("6060"))},
        SetupCase{"DeprecatedSwitchOtherPluginWins",
                  {{"HV_PLUGINS_PROFILER", "other-app"}, {"HV_PLUGIN_PROFILING_ENABLED", "true"}},
                  std::nullopt,
                  {}},
        SetupCase{"DeprecatedSwitchEmptyWins",
                  {{"HV_PLUGINS_PROFILER", ""}, {"HV_PLUGIN_PROFILING_ENABLED", "true"}},
                  std::nullopt,
                  {}},
        SetupCase{"PortVariable",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"}, {"HV_PLUGIN_PROFILING_PORT", "7070"}},
                  "7070",
                  Enabled("7070")},
        SetupCase{"BothPortsDeprecatedWins",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"},
                   {"HV_PLUGIN_PROFILING_PORT", "7070"},
                   {"HV_PLUGINS_PROFILER_PORT", "8080"}},
                  "8080",
                  Concat({{log::Level::kWarn, kDeprecatedPortWarning, {}}}, Enabled("8080"))},
        SetupCase{"DeprecatedPortEmpty",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"}, {"HV_PLUGINS_PROFILER_PORT", ""}},
                  "",
                  Concat({{log::Level::kWarn, kDeprecatedPortWarning, {}}}, Enabled(""))},
        SetupCase{"EmptyPortIsKept",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"}, {"HV_PLUGIN_PROFILING_PORT", ""}},
                  "",
                  Enabled("")},
        SetupCase{"PortTextNotChecked",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"}, {"HV_PLUGIN_PROFILING_PORT", "abc"}},
                  "abc",
                  Enabled("abc")},
        SetupCase{"BothSwitchesAndWarningsInOrder",
                  {{"HV_PLUGINS_PROFILER", "nimbrel-app"}, {"HV_PLUGINS_PROFILER_PORT", "9"}},
                  "9",
                  Concat({{log::Level::kWarn, kDeprecatedSwitchWarning, {}},
                          {log::Level::kWarn, kDeprecatedPortWarning, {}}},
                         Enabled("9"))},
        SetupCase{"Rates",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"},
                   {"HV_PLUGIN_PROFILING_BLOCK_RATE", "5"},
                   {"HV_PLUGIN_PROFILING_MUTEX_RATE", "-3"}},
                  "6060",
                  Enabled("6060", "5", "-3")},
        SetupCase{"EmptyRatesAreZero",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"},
                   {"HV_PLUGIN_PROFILING_BLOCK_RATE", ""},
                   {"HV_PLUGIN_PROFILING_MUTEX_RATE", ""}},
                  "6060",
                  Enabled("6060")},
        SetupCase{
            "BadBlockRate",
            {{"HV_PLUGIN_PROFILING_ENABLED", "true"}, {"HV_PLUGIN_PROFILING_BLOCK_RATE", "abc"}},
            "6060",
            Concat({{log::Level::kError,
                     kParseError,
                     {"envVar", "HV_PLUGIN_PROFILING_BLOCK_RATE", "error",
                      "parsing \"abc\": invalid syntax"}}},
                   Enabled("6060"))},
        SetupCase{"BothRatesBadBlockFirst",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"},
                   {"HV_PLUGIN_PROFILING_BLOCK_RATE", "1.5"},
                   {"HV_PLUGIN_PROFILING_MUTEX_RATE", " 2"}},
                  "6060",
                  Concat({{log::Level::kError,
                           kParseError,
                           {"envVar", "HV_PLUGIN_PROFILING_BLOCK_RATE", "error",
                            "parsing \"1.5\": invalid syntax"}},
                          {log::Level::kError,
                           kParseError,
                           {"envVar", "HV_PLUGIN_PROFILING_MUTEX_RATE", "error",
                            "parsing \" 2\": invalid syntax"}}},
                         Enabled("6060"))},
        SetupCase{"RatesBeyond64BitsClamp",
                  {{"HV_PLUGIN_PROFILING_ENABLED", "true"},
                   {"HV_PLUGIN_PROFILING_BLOCK_RATE", "99999999999999999999"},
                   {"HV_PLUGIN_PROFILING_MUTEX_RATE", "-99999999999999999999"}},
                  "6060",
                  Concat({{log::Level::kError,
                           kParseError,
                           {"envVar", "HV_PLUGIN_PROFILING_BLOCK_RATE", "error",
                            "parsing \"99999999999999999999\": value out of range"}},
                          {log::Level::kError,
                           kParseError,
                           {"envVar", "HV_PLUGIN_PROFILING_MUTEX_RATE", "error",
                            "parsing \"-99999999999999999999\": value out of range"}}},
                         Enabled("6060", "9223372036854775807", "-9223372036854775808"))},
        SetupCase{"BadRatesIgnoredWhenDisabled",
                  {{"HV_PLUGIN_PROFILING_BLOCK_RATE", "abc"}},
                  std::nullopt,
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST(SetupProfilerRates, AppliesRatesAndNegativeFractionKeepsCurrent) {
  auto logger = std::make_shared<CaptureLogger>();
  // A value other than the default, so that a fraction left alone can be told from one reset to 0.
  SetMutexProfileFraction(7);
  SetupOptions options;
  options.logger = logger;
  options.start_server = [](const std::string&) {};
  // The return type is spelled out because the literals and nullopt have to convert to one type.
  options.lookup_env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HV_PLUGIN_PROFILING_ENABLED") return "true";
    if (name == "HV_PLUGIN_PROFILING_BLOCK_RATE") return "-4";
    if (name == "HV_PLUGIN_PROFILING_MUTEX_RATE") return "-1";
    return std::nullopt;
  };
  setupProfiler("nimbrel-app", options);
  // A negative block rate turns block profiling off, so -4 reads back as 0.
  EXPECT_EQ(BlockProfileRate(), 0);
  // A negative fraction changes nothing, so the 7 from above is still in force after -1.
  EXPECT_EQ(MutexProfileFraction(), 7);
  // This test has no fixture to put the fraction back.
  SetMutexProfileFraction(0);
}

// A profiling server whose thread cannot start is reported; the process goes
// on without it.
TEST(StartProfilingServer, AThreadThatCannotStartIsLogged) {
  auto logger = std::make_shared<CaptureLogger>();
  // Makes the next thread start fail, which is the one attempted by the call below.
  base::FailNextThreadStartsForTesting(1);
  StartProfilingServer("0", logger);
  // Clears a failure that was not used up, so that it cannot hit a thread in a later test.
  base::FailNextThreadStartsForTesting(0);
  // Read without any waiting, so the error has to be logged before StartProfilingServer returns.
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "Error Running profiler");
  // A name and its value; the value at index 1 carries the reason.
  ASSERT_EQ(lines[0].args.size(), 2u);
  EXPECT_NE(ArgText(lines[0].args[1]).find("cannot start a thread"), std::string::npos);
}

TEST(ParseInt64, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    // The nearest bound when the number is out of range, and 0 both on bad syntax and on success.
    // A caller can thus use it as the fallback for a failed parse, but must take a good result
    // from the return value.
    int64_t clamped;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Decimal digits with an optional sign are the accepted form; a hex prefix, an underscore or a
  // trailing blank is refused. The bounds themselves still parse, and one step beyond either fails
  // and clamps: 9223372036854775808 gives kMax.
  for (const auto& c : std::vector<Case>{
           {"0", 0, 0},
           {"+12", 12, 0},
           {"-12", -12, 0},
           {"9223372036854775807", kMax, 0},
           {"-9223372036854775808", kMin, 0},
           {"9223372036854775808", std::nullopt, kMax},
           {"-9223372036854775809", std::nullopt, kMin},
           {"", std::nullopt, 0},
           {"-", std::nullopt, 0},
           {"0x10", std::nullopt, 0},
           {"1_000", std::nullopt, 0},
           {"12 ", std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.text);
    // A value that no row expects, so a parse that leaves the output unwritten fails the check,
    // even where the parse succeeds.
    int64_t clamped = 42;
    auto got = ParseInt64(c.text, &clamped);
    EXPECT_EQ(got.has_value(), c.value.has_value());
    // A difference in presence is already reported above; this guard only keeps an empty optional
    // from being read.
    if (got && c.value) {
      EXPECT_EQ(*got, *c.value);
    }
    EXPECT_EQ(clamped, c.clamped);
  }
}

}  // namespace
}  // namespace runtime::profiling
