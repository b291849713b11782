/*
 * Follows metrics from registration to gathered output: descriptor checks, label lookup, counter
 * and gauge arithmetic, histogram buckets, and the sorting, merging and validation done by Gather.
 * Most tests create a local Registry, put metrics in it and compare an error message or the
 * encoded text returned by Payload. FixedCollector supplies families that break the rules, or a
 * failing collection. Since it describes nothing, its faults get past Register and come to light
 * in Gather.
 */
#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/text_format.h"

namespace platform::metrics {
namespace {

// Turns a failure at either stage into readable text, so a mismatch in EXPECT_EQ shows the cause.
// An empty string therefore means success with nothing to write, not an error.
std::string Payload(const Registry& r) {
  auto families = r.Gather();
  if (!families) return "gather failed: " + families.error().Message();
  auto text = EncodeText(*families);
  if (!text) return "encode failed: " + text.error().Message();
  return *text;
}

// A collector that hands out fixed families, or fails.
class FixedCollector final : public Collector {
 public:
  // The default err holds no error, so passing families alone gives a collector that succeeds.
  explicit FixedCollector(std::vector<MetricFamily> families, base::Error err = {})
      : families_(std::move(families)), err_(std::move(err)) {}
  // With no descriptors there is nothing for Register to compare, which lets two of these share
  // one registry and report parts of the same family.
  std::vector<Desc> Describe() const override { return {}; }
  // The error is checked first, so a failing collector adds nothing to out. Otherwise families are
  // appended, and what out already holds is kept.
  base::Error Collect(std::vector<MetricFamily>& out) const override {
    if (err_) return err_;
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<MetricFamily> families_;
  base::Error err_;
};

// Series are ordered by their label values, taken in order of label name: grpc_code, then
// grpc_method, then grpc_type. So OK/Alpha/unary comes first, OK/alpha/stream follows
// OK/Zeta/unary because lower case sorts later, and Unknown comes last although its method is
// Alpha.
TEST(RegistryTest, GathersSortedFamiliesAndSeries) {
  Registry r;
  // Registered out of name order, labels declared out of name order.
  auto handled = *NewCounterVec(
      r, {.ns = "grpc", .subsystem = "server", .name = "handled_total", .help = "Handled."},
      {"grpc_type", "grpc_method", "grpc_code"});
  auto active = *NewGaugeVec(r, {.name = "active", .help = "Active."}, {"k"});
  // Never given label values, so it must leave no trace in the output, not even HELP and TYPE
  // lines.
  auto empty = *NewCounterVec(r, {.name = "b_never_used_total", .help = "Unused."}, {"k"});

  // Values are matched to labels by the order of declaration (type, method, code), not by the
  // sorted order in which the output writes them.
  handled->WithLabelValues("unary", "Zeta", "OK").Inc();
  handled->WithLabelValues("unary", "Alpha", "Unknown").Add(2);
  handled->WithLabelValues("unary", "Alpha", "OK").Inc();
  handled->WithLabelValues("stream", "alpha", "OK").Inc();
  // Byte-wise: upper case before lower case, a prefix before its extensions,
  // multi-byte UTF-8 after ASCII.
  for (const char* k : {"\xc3\xa9", "ab", "a", "B", "z"}) active->WithLabelValues(k).Set(1);

  EXPECT_EQ(
      Payload(r),
      "# HELP active Active.\n"
      "# TYPE active gauge\n"
      "active{k=\"B\"} 1\n"
      "active{k=\"a\"} 1\n"
      "active{k=\"ab\"} 1\n"
      "active{k=\"z\"} 1\n"
      "active{k=\"\xc3\xa9\"} 1\n"
      "# HELP grpc_server_handled_total Handled.\n"
      "# TYPE grpc_server_handled_total counter\n"
      "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Alpha\",grpc_type=\"unary\"} "
      "1\n"
      "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Zeta\",grpc_type=\"unary\"} 1\n"
      "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"alpha\",grpc_type=\"stream\"} "
      "1\n"
      "grpc_server_handled_total{grpc_code=\"Unknown\",grpc_method=\"Alpha\",grpc_type="
      "\"unary\"} 2\n");
}

// A labelled vector gains a series when label values are first used. Until then Gather must skip
// the family, because the text encoder refuses a family that has no metrics.
TEST(RegistryTest, FamiliesWithoutSeriesWriteNothing) {
  Registry r;
  auto c = *r.New<CounterVec>(Opts{.name = "c_total", .help = "C."}, std::vector<std::string>{"a"});
  auto h =
      *r.New<HistogramVec>(HistogramOpts{.name = "h", .help = "H."}, std::vector<std::string>{"a"});
  auto gathered = r.Gather();
  ASSERT_TRUE(gathered.has_value());
  EXPECT_TRUE(gathered->empty());
  EXPECT_EQ(Payload(r), "");

  // Unlabelled families have their one series from the start.
  auto u = *r.New<UnlabelledCounter>(Opts{.name = "u_total", .help = "U."});
  EXPECT_EQ(Payload(r), "# HELP u_total U.\n# TYPE u_total counter\nu_total 0\n");
}

TEST(RegistryTest, HistogramSeries) {
  Registry r;
  auto h = *r.New<HistogramVec>(
      HistogramOpts{.name = "d_seconds", .help = "D.", .buckets = {0.1, 1, 10}},
      std::vector<std::string>{"code"});
  Histogram& ok = h->WithLabelValues("0");
  // Bucket counts are cumulative. 0.05 and 0.1 give 2 at bound 0.1; 0.5 and 1.0 raise that to 4 at
  // bound 1; 20 and NaN lie in no finite bucket, so bound 10 stays at 4 while the total count is
  // 6.
  for (double v : {0.05, 0.1, 0.5, 1.0, 20.0, double(NAN)}) ok.Observe(v);
  h->WithLabelValues("5").Observe(2);
  // A bound equal to an observation counts it (le is "less or equal"); NaN
  // only lands in +Inf.
  auto families = r.Gather();
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 1u);
  // Index 0 is the series with code "0", which sorts before "5".
  const HistogramValue& v = (*families)[0].metrics[0].histogram;
  EXPECT_EQ(v.buckets, (std::vector<Bucket>{{0.1, 2}, {1, 4}, {10, 4}}));
  EXPECT_EQ(v.count, 6u);
  // One NaN observation makes the sum NaN, since adding to NaN yields NaN again.
  EXPECT_TRUE(std::isnan(v.sum));

  // The last bound is already infinite, so the text must show a single +Inf bucket and not add a
  // second one.
  auto u = *r.New<UnlabelledHistogram>(
      HistogramOpts{.name = "u_seconds", .help = "U.", .buckets = {1, 2, INFINITY}});
  // 1.5 counts from bound 2 upwards and 0.25 from bound 1, which gives 1, 2 and 2, with a sum of
  // 1.75.
  u->Observe(1.5);
  u->Observe(0.25);
  std::string text = Payload(r);
  EXPECT_NE(text.find("# TYPE u_seconds histogram\n"
                      "u_seconds_bucket{le=\"1\"} 1\n"
                      "u_seconds_bucket{le=\"2\"} 2\n"
                      "u_seconds_bucket{le=\"+Inf\"} 2\n"
                      "u_seconds_sum 1.75\n"
                      "u_seconds_count 2\n"),
            std::string::npos)
      << text;
  // The le label is written after the metric's own labels. The single observation of 2 is counted
  // at bound 10.
  EXPECT_NE(text.find("d_seconds_bucket{code=\"5\",le=\"10\"} 1\n"), std::string::npos) << text;
}

TEST(RegistryTest, DefaultHistogramBucketsAreTheLatencyBounds) {
  // No registry is involved: leaving out the buckets makes the vector take the defaults by itself.
  HistogramVec h(HistogramOpts{.name = "h", .help = "H."}, {});
  EXPECT_EQ(h.upper_bounds(), DefaultBuckets());
  EXPECT_EQ(DefaultBuckets(),
            (std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}));
}

// The arguments are the first bound, the factor or width, and the number of bounds: (1, 2, 4)
// gives 1, 2, 4, 8. A count of zero is refused, and so are a start of 0 or a factor of 1 for
// exponential bounds and a width of 0 for linear ones, as these would repeat the same bound
// instead of increasing.
TEST(BucketsTest, Generators) {
  EXPECT_EQ(*ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
  EXPECT_EQ(*ExponentialBuckets(0.5, 10, 1), (std::vector<double>{0.5}));
  EXPECT_EQ(*LinearBuckets(-1, 0.5, 3), (std::vector<double>{-1, -0.5, 0}));
  EXPECT_FALSE(ExponentialBuckets(1, 2, 0).has_value());
  EXPECT_FALSE(ExponentialBuckets(0, 2, 3).has_value());
  EXPECT_FALSE(ExponentialBuckets(1, 1, 3).has_value());
  EXPECT_FALSE(LinearBuckets(0, 0, 3).has_value());
}

TEST(RegistryTest, RejectsBadRegistrations) {
  using Labels = std::vector<std::string>;
  // Constructing a collector with bad options does not fail; the fault is reported by Register.
  // That is why the table can hold ready-made collectors next to the error expected for them.
  struct Case {
    const char* name;
    std::shared_ptr<Collector> collector;
    const char* error;
  } cases[] = {
      {"bad metric name", std::make_shared<CounterVec>(Opts{.name = "1abc"}, Labels{}),
       "\"1abc\" is not a valid metric name"},
      {"empty metric name", std::make_shared<GaugeVec>(Opts{}, Labels{}),
       "\"\" is not a valid metric name"},
      {"bad label name", std::make_shared<CounterVec>(Opts{.name = "c"}, Labels{"ok", "a-b"}),
       "\"a-b\" is not a valid label name for metric \"c\""},
      {"reserved label name", std::make_shared<CounterVec>(Opts{.name = "c"}, Labels{"__x"}),
       "\"__x\" is not a valid label name for metric \"c\""},
      {"label twice", std::make_shared<GaugeVec>(Opts{.name = "g"}, Labels{"a", "b", "a"}),
       "duplicate label name \"a\" for metric \"g\""},
      {"le on a histogram",
       std::make_shared<HistogramVec>(HistogramOpts{.name = "h"}, Labels{"le"}),
       "\"le\" is not allowed as label name in histogram \"h\""},
      {"buckets out of order",
       std::make_shared<HistogramVec>(HistogramOpts{.name = "h", .buckets = {1, 2, 2}}, Labels{}),
       "histogram buckets must be in increasing order: 2 >= 2"},
      {"same name, other labels",
       std::make_shared<CounterVec>(Opts{.name = "taken_total", .help = "T."}, Labels{"b"}),
       "a previously registered descriptor with the same fully-qualified name as "
       "\"taken_total\" has different label names, type or help string"},
      {"same name, other help",
       std::make_shared<CounterVec>(Opts{.name = "taken_total", .help = "Other."}, Labels{"a"}),
       "a previously registered descriptor with the same fully-qualified name as "
       "\"taken_total\" has different label names, type or help string"},
      {"same name, other type",
       std::make_shared<GaugeVec>(Opts{.name = "taken_total", .help = "T."}, Labels{"a"}),
       "a previously registered descriptor with the same fully-qualified name as "
       "\"taken_total\" has different label names, type or help string"},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case keeps cases independent. The last three cases clash with the
    // taken_total registered here, by label names, help and type in turn; the others are refused
    // for their own options.
    Registry r;
    auto taken = *r.New<CounterVec>(Opts{.name = "taken_total", .help = "T."}, Labels{"a"});
    base::Error err = r.Register(c.collector);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    // AlreadyRegistered is kept for collectors equal to an existing one. A caller who reuses the
    // existing collector on that error must not be led to do so after a mere name conflict.
    EXPECT_EQ(base::As<AlreadyRegistered>(err), nullptr) << c.name;
    // Nothing of a refused collector stays behind.
    EXPECT_FALSE(r.Unregister(*c.collector)) << c.name;
  }
}

// A caller that meets an equal registration can go on with the collector found in the error's
// existing field, so that field must be the very object registered first and not a copy.
TEST(RegistryTest, EqualRegistrationPointsAtTheExistingCollector) {
  Registry r;
  Opts opts{.name = "calls_total", .help = "Calls."};
  auto first = *r.New<CounterVec>(opts, std::vector<std::string>{"m"});

  auto again = r.New<CounterVec>(opts, std::vector<std::string>{"m"});
  ASSERT_FALSE(again.has_value());
  const AlreadyRegistered* dup = base::As<AlreadyRegistered>(again.error());
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->existing, first);
  EXPECT_EQ(again.error().Message(), "duplicate metrics collector registration attempted");

  // Registering the same object again is treated like registering an equal one.
  base::Error same_object = r.Register(first);
  ASSERT_NE(base::As<AlreadyRegistered>(same_object), nullptr);
  EXPECT_EQ(base::As<AlreadyRegistered>(same_object)->existing, first);

  // Unregistering frees the name.
  EXPECT_TRUE(r.Unregister(*first));
  // The label name differs from the first registration, so this would be refused if the old
  // descriptor were still remembered.
  EXPECT_TRUE(r.New<CounterVec>(opts, std::vector<std::string>{"other"}).has_value());
}

// The same mistakes are made through both lookup paths: GetMetricWithLabelValues returns an error,
// whereas WithLabelValues has to return a usable reference whatever it is given.
TEST(RegistryTest, LabelValueErrors) {
  Registry r;
  auto c =
      *r.New<CounterVec>(Opts{.name = "c_total", .help = "C."}, std::vector<std::string>{"a", "b"});
  auto wrong_count = c->GetMetricWithLabelValues(std::vector<std::string_view>{"x"});
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(wrong_count.error().Message(),
            "inconsistent label cardinality: expected 2 label values but got 1");
  // The byte 0xff occurs in no valid UTF-8 text. The message shows it escaped, which keeps the
  // message itself readable.
  auto bad_utf8 = c->GetMetricWithLabelValues(std::vector<std::string_view>{"x", "\xff"});
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().Message(), "label value \"\\xff\" is not valid UTF-8");

  // A wrong call on the convenience path updates a detached series that is
  // never gathered, instead of failing the caller.
  c->WithLabelValues("only-one").Add(5);
  c->WithLabelValues("x", "\xff").Inc();
  // Empty output also shows that the failed lookups above created no series.
  EXPECT_EQ(Payload(r), "");

  // The same label values always reach the same series.
  Counter* one = *c->GetMetricWithLabelValues(std::vector<std::string_view>{"x", "y"});
  // Addresses are compared, not values, since two separate series could hold equal numbers.
  EXPECT_EQ(&c->WithLabelValues("x", "y"), one);
  // Values are kept apart even when their concatenations agree.
  EXPECT_NE(&c->WithLabelValues("xy", ""), one);
}

// 1 + 2 + 0.5 gives 3.5. The negative amount and NaN are ignored: the first would make the counter
// go down, the second would spoil the value for good.
TEST(CounterTest, OnlyGoesUp) {
  Counter c;
  c.Inc();
  c.Add(2);
  c.Add(0.5);
  c.Add(-10);
  c.Add(NAN);
  EXPECT_EQ(c.Value(), 3.5);
  // Whole increments stay exact past the point where doubles step by 2.
  Counter big;
  big.Add(9007199254740992.0);  // 2^53
  // Added one at a time to a double, 2^53 + 1 rounds back to 2^53 and both increments would be
  // lost. The expected value is 2^53 + 2, so whole increments must be counted exactly.
  big.Inc();
  big.Inc();
  EXPECT_EQ(big.Value(), 9007199254740994.0);
}

// 10 + 1 - 1 - 1 + 0.25 - 5 gives 4.25. These steps are exact in binary, so the value can be
// compared without a tolerance.
TEST(GaugeTest, GoesBothWays) {
  Gauge g;
  g.Set(10);
  g.Inc();
  g.Dec();
  g.Dec();
  g.Add(0.25);
  g.Sub(5);
  EXPECT_EQ(g.Value(), 4.25);
}

TEST(RegistryTest, MergesAndChecksCollectedFamilies) {
  // Name and type are fixed so that families differ in help and metrics alone.
  auto fam = [](std::string help, std::vector<Metric> metrics) {
    return MetricFamily{"f", std::move(help), MetricType::kGauge, std::move(metrics)};
  };
  {
    Registry r;
    // Two collectors with parts of one family; labels given out of name order.
    ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(
        std::vector<MetricFamily>{fam("F.", {MakeMetric(2, {{"b", "1"}, {"a", "y"}})})})));
    ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(
        std::vector<MetricFamily>{fam("F.", {MakeMetric(1, {{"a", "x"}, {"b", "2"}})})})));
    // The series with a="x" comes first although its collector was registered second, and HELP and
    // TYPE appear once for the merged family. Labels within a series are put in name order too.
    EXPECT_EQ(Payload(r),
              "# HELP f F.\n# TYPE f gauge\nf{a=\"x\",b=\"2\"} 1\nf{a=\"y\",b=\"1\"} 2\n");
  }
  struct Case {
    const char* name;
    std::vector<MetricFamily> families;
    const char* error;
  } cases[] = {
      {"same series twice",
       {fam("F.", {MakeMetric(1, {{"a", "x"}})}), fam("F.", {MakeMetric(2, {{"a", "x"}})})},
       "collected metric f {a=\"x\"} was collected before with the same name and label values"},
      {"help disagrees",
       {fam("F.", {MakeMetric(1, {{"a", "x"}})}), fam("G.", {MakeMetric(2, {{"a", "y"}})})},
       "collected metric \"f\" has help \"G.\" and type gauge but should have help \"F.\" and "
       "type gauge"},
      {"bad label name",
       {fam("F.", {MakeMetric(1, {{"a b", "x"}})})},
       "collected metric \"f\" has invalid label name \"a b\""},
      {"bad family name",
       {MetricFamily{"f-g", "F.", MetricType::kGauge, {MakeMetric(1)}}},
       "collected metric name \"f-g\" is not valid"},
  };
  for (const Case& c : cases) {
    Registry r;
    // Registration must succeed, as the faults lie in the collected data. Gather then returns an
    // error and no families. When help texts disagree, the family collected first sets what is
    // expected.
    ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(c.families)));
    auto gathered = r.Gather();
    ASSERT_FALSE(gathered.has_value()) << c.name;
    EXPECT_EQ(gathered.error().Message(), c.error) << c.name;
  }
}

TEST(RegistryTest, CollectorFailureFailsTheGathering) {
  Registry r;
  // A healthy counter next to the failing collector: its series must not come back as a partial
  // result.
  auto c = *r.New<UnlabelledCounter>(Opts{.name = "c_total", .help = "C."});
  base::Error cause = base::Error::New("cannot read the thing");
  ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(std::vector<MetricFamily>{}, cause)));
  auto gathered = r.Gather();
  ASSERT_FALSE(gathered.has_value());
  // Looks for the original error itself, so the check does not depend on the wording of the
  // message.
  EXPECT_TRUE(base::Is(gathered.error(), cause));
}

}  // namespace
}  // namespace platform::metrics
