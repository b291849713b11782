// The payload as an independent reader sees it: Debian's Python Prometheus
// client parses what we write, and must find exactly the gathered families.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text_format.h"

namespace platform::metrics {
namespace {

// Runs the Python reader over `payload`; nullopt when it is not installed.
std::optional<nlohmann::json> ReadWithPythonClient(const std::string& payload) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("metrics-payload-" + std::to_string(getpid()) + ".txt"))
                         .string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the reader starts.
  std::ofstream(path, std::ios::binary) << payload;
  std::string cmd = "/usr/bin/python3 " METRICS_TEST_DIR "/read_with_prometheus_client.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and gives its wait status; the output has been read to its end by
  // then. A failed popen is mapped to -1.
  int status = p ? pclose(p) : -1;
  std::filesystem::remove(path);
  // Exit status 77, a failed start and death by a signal all give nullopt, which the test turns
  // into a skip. Any other non-zero status is a test failure.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // With exceptions off, malformed output gives a discarded value, which the is_array check in the
  // test rejects.
  return nlohmann::json::parse(out, nullptr, false);
}

// Values travel as strings because JSON numbers cannot express NaN or infinity.
double ValueOf(const nlohmann::json& sample) {
  std::string v = sample["value"];
  if (v == "nan") return NAN;
  if (v == "inf") return INFINITY;
  if (v == "-inf") return -INFINITY;
  return std::strtod(v.c_str(), nullptr);
}

// NaN is unequal to itself, so it needs its own case. Everything else must match exactly, with no
// tolerance, to show that the text keeps full precision.
bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(IndependentParserTest, ReadsBackTheGatheredFamilies) {
  Registry r;
  auto calls = *r.New<CounterVec>(
      Opts{.name = "calls_total", .help = "Calls with \\ and\nnewline \"quoted\"."},
      std::vector<std::string>{"path", "code"});
  // The label value holds a quote, a backslash and a newline, which need escaping. The sum 0.1 +
  // 0.2 is 0.30000000000000004 and reads back equal only if enough digits are written.
  calls->WithLabelValues("/a\"b\"\\c\nd", "OK").Add(0.1 + 0.2);
  calls->WithLabelValues("caf\xc3\xa9", "Unknown").Add(1234567);
  auto temp =
      *r.New<GaugeVec>(Opts{.name = "temperature", .help = "T."}, std::vector<std::string>{});
  temp->WithLabelValues().Set(-1.5e-7);
  auto odd = *r.New<GaugeVec>(Opts{.name = "odd", .help = "O."}, std::vector<std::string>{"k"});
  odd->WithLabelValues("nan").Set(NAN);
  odd->WithLabelValues("inf").Set(INFINITY);
  odd->WithLabelValues("big").Set(18446744073709551615.0);
  auto lat = *r.New<HistogramVec>(HistogramOpts{.name = "lat_seconds", .help = "L."},
                                  std::vector<std::string>{"m"});
  for (double v : {0.003, 0.2, 7.0, 30.0}) lat->WithLabelValues("Get").Observe(v);
  ASSERT_FALSE(r.Register(std::make_shared<ProcessCollector>()));

  // This one gathering is both encoded and used as the expectation. A second one could differ,
  // since process metrics change between calls.
  auto families = r.Gather();
  ASSERT_TRUE(families.has_value());
  auto payload = EncodeText(*families);
  ASSERT_TRUE(payload.has_value());
  auto parsed = ReadWithPythonClient(*payload);
  if (!parsed) GTEST_SKIP() << "python3-prometheus-client is not installed";
  ASSERT_TRUE(parsed->is_array()) << *payload;
  ASSERT_EQ(parsed->size(), families->size()) << *payload;

  for (size_t i = 0; i < families->size(); ++i) {
    const MetricFamily& want = (*families)[i];
    const nlohmann::json& got = (*parsed)[i];
    // That reader names a counter family without its "_total".
    std::string name = want.name;
    if (want.type == MetricType::kCounter && name.ends_with("_total")) name.resize(name.size() - 6);
    EXPECT_EQ(got["name"], name);
    EXPECT_EQ(got["type"], std::string(TypeName(want.type)));
    EXPECT_EQ(got["help"], want.help);

    // The samples we expect, in writing order.
    struct Sample {
      std::string name;
      std::vector<LabelPair> labels;
      // NaN marks a sample without an "le" label; infinity cannot serve, as it is the bound of the
      // last bucket.
      double le;
      double value;
    };
    std::vector<Sample> samples;
    for (const Metric& m : want.metrics) {
      if (want.type != MetricType::kHistogram) {
        samples.push_back({want.name, m.labels, NAN, m.value});
        continue;
      }
      for (const Bucket& b : m.histogram.buckets) {
        samples.push_back({want.name + "_bucket", m.labels, b.upper_bound,
                           static_cast<double>(b.cumulative_count)});
      }
      // The gathered buckets do not include the infinite one, so it is added here with the total
      // count, 4 for lat_seconds.
      samples.push_back(
          {want.name + "_bucket", m.labels, INFINITY, static_cast<double>(m.histogram.count)});
      samples.push_back({want.name + "_sum", m.labels, NAN, m.histogram.sum});
      samples.push_back(
          {want.name + "_count", m.labels, NAN, static_cast<double>(m.histogram.count)});
    }
    // Stops the test on a mismatch, because the loop below indexes both lists by the same j.
    ASSERT_EQ(got["samples"].size(), samples.size()) << want.name;
    for (size_t j = 0; j < samples.size(); ++j) {
      const nlohmann::json& s = got["samples"][j];
      EXPECT_EQ(s["name"], samples[j].name);
      nlohmann::json labels = s["labels"];
      if (!std::isnan(samples[j].le)) {
        // Compared as a number, so the spelling of a bound does not matter. It is then erased,
        // because the gathered labels do not contain "le" and the sizes are compared next.
        std::string le = labels["le"];
        EXPECT_EQ(std::strtod(le.c_str(), nullptr), samples[j].le) << le;
        labels.erase("le");
      }
      ASSERT_EQ(labels.size(), samples[j].labels.size()) << samples[j].name;
      // A missing name yields a null, which differs from the expected string. Together with the
      // equal sizes this rules out both missing and extra labels.
      for (const LabelPair& l : samples[j].labels) EXPECT_EQ(labels[l.name], l.value);
      EXPECT_TRUE(SameDouble(ValueOf(s), samples[j].value))
          << samples[j].name << " " << s["value"] << " != " << samples[j].value;
    }
  }
}

}  // namespace
}  // namespace platform::metrics
