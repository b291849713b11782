/*
 * Stresses one metrics registry from several threads: writers update a counter, a histogram and a
 * gauge while two gatherers repeatedly collect, encode and parse everything. Gatherers check what
 * must hold even in the middle of updates and note failures for the main thread. Once all threads
 * are joined, a last gathering is compared with totals worked out from the constants.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text_format.h"
#include "testing/metrics/text_parser.h"

namespace platform::metrics {
namespace {

// Writers update (and create) series while gatherers read; every gathering
// must be well formed and see counters only grow, and the totals after
// joining must be exact.
TEST(ConcurrencyTest, UpdatesWhileGathering) {
  constexpr int kWriters = 4;
  constexpr int kIterations = 20000;
  // Must divide kIterations, so that each writer gives each method 20000 / 8 = 2500 updates. It
  // must also be a multiple of 4, so that a method always gets the same value: m5 is hit at i = 5,
  // 13, 21, all with i % 4 == 1.
  constexpr int kSeries = 8;
  // Bounds are 0.01, 0.02 and 0.03: on a bound, between two, above all.
  constexpr double kValues[] = {0, 0.01, 0.025, 0.5};

  Registry r;
  auto calls = *r.New<CounterVec>(Opts{.name = "calls_total", .help = "Calls."},
                                  std::vector<std::string>{"method", "writer"});
  auto latency = *r.New<HistogramVec>(
      HistogramOpts{.name = "latency_seconds", .help = "Latency.", .buckets = {0.01, 0.02, 0.03}},
      std::vector<std::string>{"method"});
  auto level =
      *r.New<GaugeVec>(Opts{.name = "level", .help = "Level."}, std::vector<std::string>{});

  // Set to the full count before any thread starts, so a gatherer that runs first does not take
  // the writers for finished.
  std::atomic<int> writers_left = kWriters;
  std::atomic<int> gatherings = 0;
  // Each gatherer appends to its own vector, which needs no lock; the main thread reads both after
  // the joins.
  std::vector<std::string> failures[2];
  std::vector<std::thread> threads;
  for (int g = 0; g < 2; ++g) {
    threads.emplace_back([&, g] {
      std::map<std::string, double> last;
      // At least a few gatherings even if the writers finish first.
      for (int round = 0; writers_left > 0 || round < 3; ++round) {
        auto families = r.Gather();
        if (!families) {
          failures[g].push_back(families.error().Message());
          return;
        }
        auto text = EncodeText(*families);
        // Parsing is skipped when encoding failed; the check below tests text first, so the
        // placeholder result does not matter.
        auto parsed = text ? testing::ParseText(*text) : base::Result<std::vector<MetricFamily>>();
        if (!text || !parsed) {
          failures[g].push_back("payload does not read back");
          return;
        }
        for (const MetricFamily& f : *families) {
          for (const Metric& m : f.metrics) {
            if (f.name == "calls_total") {
              std::string key = m.labels[0].value + "/" + m.labels[1].value;
              if (m.value < last[key]) failures[g].push_back("counter went down: " + key);
              last[key] = m.value;
            }
            if (f.name == "latency_seconds") {
              uint64_t prev = 0;
              for (const Bucket& b : m.histogram.buckets) {
                if (b.cumulative_count < prev) failures[g].push_back("buckets not cumulative");
                prev = b.cumulative_count;
              }
              // The count may exceed the last bucket, since 0.5 lies above every bound, but may
              // never be below it.
              if (m.histogram.count < prev) failures[g].push_back("count below a bucket");
            }
          }
        }
        ++gatherings;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::string writer = std::to_string(w);
      Gauge& g = level->WithLabelValues();
      for (int i = 0; i < kIterations; ++i) {
        // Series are looked up on every pass, so lookup and creation also run against Gather. Each
        // counter series has a single writer, while the histogram series are shared by all four.
        std::string method = "m" + std::to_string(i % kSeries);
        calls->WithLabelValues(method, writer).Inc();
        latency->WithLabelValues(method).Observe(kValues[i % 4]);
        g.Add(1);
      }
      --writers_left;
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_GT(gatherings.load(), 0);

  auto families = r.Gather();
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 3u);
  const MetricFamily& c = (*families)[0];
  ASSERT_EQ(c.name, "calls_total");
  ASSERT_EQ(c.metrics.size(), static_cast<size_t>(kWriters * kSeries));
  for (const Metric& m : c.metrics) EXPECT_EQ(m.value, kIterations / kSeries);

  const MetricFamily& h = (*families)[1];
  ASSERT_EQ(h.name, "latency_seconds");
  ASSERT_EQ(h.metrics.size(), static_cast<size_t>(kSeries));
  // Method i always observes kValues[i % 4].
  const uint64_t n = kWriters * kIterations / kSeries;
  // Bounds are inclusive, so 0 and 0.01 count in all three buckets, 0.025 only in the one for
  // 0.03, and 0.5 in none. Here n is 4 * 20000 / 8 = 10000.
  const std::vector<uint64_t> want[4] = {{n, n, n}, {n, n, n}, {0, 0, n}, {0, 0, 0}};
  for (int i = 0; i < kSeries; ++i) {
    // Index i stands for method "m" + i, which relies on series sorted by label; with more than
    // ten methods, "m10" would sort before "m2".
    const HistogramValue& v = h.metrics[i].histogram;
    EXPECT_EQ(v.count, n) << i;
    std::vector<uint64_t> got;
    for (const Bucket& b : v.buckets) got.push_back(b.cumulative_count);
    EXPECT_EQ(got, want[i % 4]) << i;
    EXPECT_NEAR(v.sum, n * kValues[i % 4], 1e-6) << i;
  }

  const MetricFamily& l = (*families)[2];
  ASSERT_EQ(l.name, "level");
  EXPECT_EQ(l.metrics[0].value, kWriters * kIterations);
}

}  // namespace
}  // namespace platform::metrics
