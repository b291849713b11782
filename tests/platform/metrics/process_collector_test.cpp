/*
 * Exercises ProcessCollector in two settings: against fabricated proc files in a temporary
 * directory, where exact output can be asserted, and through DefaultRegistry against the running
 * process, where values can merely be bounded. The fixture passes its paths to the collector
 * through Opts(), so a test writes its files first and collects afterwards. Complete input is
 * compared as encoded text, while missing or malformed input is judged by which family names still
 * come out. Two further rules are covered: names that are described but not reported stay
 * reserved, and a second equal collector is refused.
 */
#include "platform/metrics/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/metrics/gauge.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/runtime_collector.h"
#include "platform/metrics/text_format.h"

namespace platform::metrics {
namespace {

namespace fs = std::filesystem;

// Indexes families by name so that a test can look one up whatever its position. Should a name
// occur twice, the later family replaces the earlier one.
std::map<std::string, MetricFamily> ByName(const std::vector<MetricFamily>& families) {
  std::map<std::string, MetricFamily> out;
  for (const MetricFamily& f : families) out[f.name] = f;
  return out;
}

// A made-up /proc/self and /proc/stat in a temporary directory.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal. root_ is read from it after the call for the same reason.
    char tmpl[] = "/tmp/metrics-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "self" / "fd");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates or truncates a file under root_. The parent directory must exist already, since
  // ofstream creates none. The temporary stream is closed at the end of the statement, so the text
  // is on disk before a collector reads it.
  void Write(const fs::path& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  ProcessCollectorOpts Opts() const {
    return {.proc_self = (root_ / "self").string(), .proc_stat = (root_ / "stat").string()};
  }

  fs::path root_;
};

// The command name holds spaces and parentheses, as a process may choose.
constexpr const char* kStat =
    "4242 (a) b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 12345 1000000 200 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
// The btime line is the one the expected start time rests on; the lines around it make the
// collector search for it.
constexpr const char* kSystemStat =
    "cpu  1 2 3 4 5 6 7 0 0 0\nintr 12345\nctxt 99\nbtime 1700000000\nprocesses 77\n";
// The soft and hard limits for open files differ, so the expected 1024 proves that the soft limit
// is the one reported. An unlimited address space is expected as 18446744073709551615, which
// prints as 1.8446744073709552e+19.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";

TEST_F(ProcFixture, ReportsTheFiveFamilies) {
  Write("self/stat", kStat);
  Write("stat", kSystemStat);
  Write("self/limits", kLimits);
  // The files are empty because open descriptors are counted by directory entry: three names give
  // process_open_fds 3.
  for (const char* fd : {"0", "1", "2"}) Write(fs::path("self/fd") / fd, "");

  Registry r;
  // Register returns an error object that tests true on failure, so a false result means the
  // collector was accepted.
  ASSERT_FALSE(r.Register(std::make_shared<ProcessCollector>(Opts())));
  auto families = r.Gather();
  ASSERT_TRUE(families.has_value());
  auto text = EncodeText(*families);
  ASSERT_TRUE(text.has_value());

  // kStat gives times in clock ticks, and the tick rate belongs to the machine. Here 250 user plus
  // 150 system ticks make 400, which is 4 seconds at 100 ticks per second.
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(*text,
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total " +
                FormatFloat(400 / ticks) +
                "\n"
                "# HELP process_max_fds Maximum number of open file descriptors.\n"
                "# TYPE process_max_fds gauge\n"
                "process_max_fds 1024\n"
                "# HELP process_open_fds Number of open file descriptors.\n"
                "# TYPE process_open_fds gauge\n"
                "process_open_fds 3\n"
                "# HELP process_start_time_seconds Start time of the process since unix epoch in "
                "seconds.\n"
                "# TYPE process_start_time_seconds gauge\n"
                "process_start_time_seconds " +
                FormatFloat(1700000000 + 12345 / ticks) +
                "\n"
                "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory "
                "available in bytes.\n"
                "# TYPE process_virtual_memory_max_bytes gauge\n"
                "process_virtual_memory_max_bytes 1.8446744073709552e+19\n");
  // At 100 ticks the start time is 1700000000 + 123.45, so a literal can be checked as well. This
  // catches a mistake in FormatFloat that the expectation above, built with the same function,
  // would share.
  if (ticks == 100) {
    EXPECT_NE(text->find("process_start_time_seconds 1.70000012345e+09\n"), std::string::npos);
  }
}

// A source that is absent or malformed costs just the families derived from it. The start time
// needs both stat files, so losing either one drops it, while CPU time survives a missing boot
// time. An unreadable soft limit such as "lots" does not fall back to the hard limit beside it.
TEST_F(ProcFixture, LeavesOutWhatCannotBeRead) {
  struct Case {
    const char* name;
    // For this and the two texts below, null means the file is not created, as opposed to existing
    // with unusable content.
    const char* stat;
    const char* system_stat;
    const char* limits;
    // Without the directory process_open_fds is left out; an existing but empty one still yields
    // the family.
    bool fd_dir;
    // Must be listed in sorted order, because the collected names are sorted before the
    // comparison.
    std::vector<std::string> families;
  } cases[] = {
      {"no limits",
       kStat,
       kSystemStat,
       nullptr,
       true,
       {"process_cpu_seconds_total", "process_open_fds", "process_start_time_seconds"}},
      {"no boot time",
       kStat,
       "cpu 1 2 3\n",
       kLimits,
       true,
       {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
        "process_virtual_memory_max_bytes"}},
      {"truncated stat",
       "4242 (x) S 1 2 3\n",
       kSystemStat,
       kLimits,
       false,
       {"process_max_fds", "process_virtual_memory_max_bytes"}},
      {"no stat, garbled limit",
       nullptr,
       kSystemStat,
       "Max open files            lots                 1                    files\n"
       "Max address space         4096                 unlimited            bytes\n",
       true,
       {"process_open_fds", "process_virtual_memory_max_bytes"}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty tree, or files of the previous case would supply the families
    // this one expects to miss. Removing a stat file that was not written is no error.
    fs::remove_all(root_ / "self");
    fs::remove(root_ / "stat");
    fs::create_directories(root_ / "self");
    if (c.fd_dir) fs::create_directories(root_ / "self" / "fd");
    if (c.stat) Write("self/stat", c.stat);
    if (c.system_stat) Write("stat", c.system_stat);
    if (c.limits) Write("self/limits", c.limits);

    std::vector<MetricFamily> out;
    // Leaving families out does not count as a failure, so Collect must still return no error.
    EXPECT_FALSE(ProcessCollector(Opts()).Collect(out)) << c.name;
    std::vector<std::string> names;
    for (const MetricFamily& f : out) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.families) << c.name;
  }
}

TEST(ProcessCollectorTest, DescribesTheMemoryFamiliesWithoutReportingThem) {
  ProcessCollector c;
  std::map<std::string, std::string> help;
  for (const Desc& d : c.Describe()) help[d.fq_name()] = d.help();
  EXPECT_EQ(help["process_resident_memory_bytes"], "Resident memory size in bytes.");
  EXPECT_EQ(help["process_virtual_memory_bytes"], "Virtual memory size in bytes.");
  // Five reported families plus the two memory families that are described alone.
  EXPECT_EQ(help.size(), 7u);

  Registry r;
  ASSERT_FALSE(r.Register(std::make_shared<ProcessCollector>()));
  // The help text differs from the described one, so the name clashes although the collector never
  // reports a value under it.
  EXPECT_TRUE(r.Register(std::make_shared<GaugeVec>(
      metrics::Opts{.name = "process_resident_memory_bytes", .help = "Mine."},
      std::vector<std::string>{})));
}

TEST(DefaultRegistryTest, ReportsLiveProcessAndRuntimeValues) {
  // Keeps a second thread alive during Gather, which the lower bound of 2 on cxx_threads depends
  // on.
  std::atomic<bool> stop = false;
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto families = DefaultRegistry().Gather();
  // Stop and join come before the first ASSERT: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  stop = true;
  extra.join();
  ASSERT_TRUE(families.has_value()) << families.error().Message();
  auto by = ByName(*families);

  struct Want {
    const char* name;
    MetricType type;
    const char* help;
  } wants[] = {
      {"process_cpu_seconds_total", MetricType::kCounter,
       "Total user and system CPU time spent in seconds."},
      {"process_open_fds", MetricType::kGauge, "Number of open file descriptors."},
      {"process_max_fds", MetricType::kGauge, "Maximum number of open file descriptors."},
      {"process_virtual_memory_max_bytes", MetricType::kGauge,
       "Maximum amount of virtual memory available in bytes."},
      {"process_start_time_seconds", MetricType::kGauge,
       "Start time of the process since unix epoch in seconds."},
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(by.count(w.name)) << w.name;
    EXPECT_EQ(by[w.name].type, w.type) << w.name;
    EXPECT_EQ(by[w.name].help, w.help) << w.name;
    // Guards the indexing of metrics[0] here and in the value lambda further down.
    ASSERT_EQ(by[w.name].metrics.size(), 1u) << w.name;
    EXPECT_TRUE(by[w.name].metrics[0].labels.empty()) << w.name;
  }
  EXPECT_FALSE(by.count("process_resident_memory_bytes"));
  EXPECT_FALSE(by.count("process_virtual_memory_bytes"));

  // Use this after the family's presence has been asserted: operator[] would insert an empty
  // family for an unknown name, and metrics[0] would then be out of range.
  auto value = [&](const char* name) { return by[name].metrics[0].value; };
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GT(value("process_virtual_memory_max_bytes"), 0);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time has whole seconds only; the test started moments ago.
  EXPECT_LT(std::abs(now - value("process_start_time_seconds")), 120);

  ASSERT_TRUE(by.count("cxx_threads"));
  EXPECT_GE(value("cxx_threads"), 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers bring their own allocator, which glibc's statistics do not see.
  ASSERT_TRUE(by.count("cxx_malloc_in_use_bytes"));
  EXPECT_GT(value("cxx_malloc_in_use_bytes"), 0);
  // Presence is all that is asserted here, since zero is a legitimate amount, for instance when
  // nothing is mapped.
  for (const char* name :
       {"cxx_malloc_heap_bytes", "cxx_malloc_mmapped_bytes", "cxx_malloc_free_bytes"}) {
    EXPECT_TRUE(by.count(name)) << name;
  }
#endif

  // Both collectors are registered once and only once.
  base::Error again = DefaultRegistry().Register(std::make_shared<ProcessCollector>());
  // Finding this error type shows that the refusal was for an equal collector and not for some
  // other conflict.
  EXPECT_NE(base::As<AlreadyRegistered>(again), nullptr);
}

}  // namespace
}  // namespace platform::metrics
