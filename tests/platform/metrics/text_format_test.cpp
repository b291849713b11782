/*
 * Pins down the text output: number notation, escaping, histogram lines and the refusal of
 * families that cannot be written. FormatFloat is tested alone first, then WriteFamily and
 * EncodeText on families assembled with Family and MakeMetric. Handwritten cases compare exact
 * strings. The last test instead reads encoded text back with testing::ParseText and compares it
 * with the input, which shows that escaping and number formatting lose nothing.
 */
#include "platform/metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/metrics/text_parser.h"

namespace platform::metrics {
namespace {

// Plain decimals are used from 0.0001 up to, but not including, 1e6, and exponent form outside
// that range: 999999 stays as it is while 1e6 becomes 1e+06. The exponent has a sign and at least
// two digits, as in 1e-05. Negative zero loses its sign.
TEST(FormatFloatTest, WritesValuesAsScrapersExpect) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {2.5, "2.5"},
      {0.005, "0.005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5e-5, "-2.5e-05"},
      {100000, "100000"},
      {999999, "999999"},
      {12345.678, "12345.678"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.712345678e9, "1.712345678e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  // Strings are compared, so the NaN row works although NaN is not equal to itself.
  // 18446744073709551615 has no exact double and becomes 2^64, hence the digits ending in 52e+19.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
  }
}

TEST(FormatFloatTest, ShortestFormReadsBackExactly) {
  // Values whose shortest form is long or sits at the edge of the two notations.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-5, 123456.789e-3, 999999.9999999999, 4.35, 1e-4,
                   9.999999999999999e-5, 5e15 + 1, 1.0 / 7 * 1e6}) {
    // Rounding to fewer digits would change some of these: 999999.9999999999 must not turn into
    // 1e+06, nor 9.999999999999999e-5 into 0.0001. The comparison is therefore exact, without a
    // tolerance.
    std::string text = FormatFloat(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// The braces fill MetricFamily by position, so the order name, help, type, metrics must follow the
// order of its members.
MetricFamily Family(std::string name, std::string help, MetricType type,
                    std::vector<Metric> metrics) {
  return MetricFamily{std::move(name), std::move(help), type, std::move(metrics)};
}

TEST(WriteFamilyTest, WritesExactText) {
  // Bucket counts are cumulative, followed by the sum 1.25 and the total count 4. The bucket at 10
  // holds 3, so one observation lies above the last bound and shows up in the +Inf line that the
  // writer adds from the total.
  HistogramValue h{{{0.005, 1}, {0.5, 3}, {10, 3}}, 1.25, 4};
  struct Case {
    const char* name;
    MetricFamily family;
    const char* text;
  } cases[] = {
      {"counter without labels",
       Family("calls_total", "Calls made.", MetricType::kCounter, {MakeMetric(3)}),
       "# HELP calls_total Calls made.\n# TYPE calls_total counter\ncalls_total 3\n"},
      {"help escapes backslash and newline but not quote",
       Family("g", "a \\ b\nc \"d\"", MetricType::kGauge, {MakeMetric(-1.5)}),
       "# HELP g a \\\\ b\\nc \"d\"\n# TYPE g gauge\ng -1.5\n"},
      {"empty help keeps the separating space",
       Family("g", "", MetricType::kGauge, {MakeMetric(0)}), "# HELP g \n# TYPE g gauge\ng 0\n"},
      {"label values escape backslash, quote and newline",
       Family("u", "U.", MetricType::kUntyped,
              {MakeMetric(1e6, {{"a", "x\\y"}, {"b", "say \"hi\"\n"}, {"c", "\xc3\xa9\t"}})}),
       "# HELP u U.\n# TYPE u untyped\n"
       "u{a=\"x\\\\y\",b=\"say \\\"hi\\\"\\n\",c=\"\xc3\xa9\t\"} 1e+06\n"},
      {"several series in the order given",
       Family("c_total", "C.", MetricType::kCounter,
              {MakeMetric(1, {{"k", "a"}}), MakeMetric(2, {{"k", "b"}})}),
       "# HELP c_total C.\n# TYPE c_total counter\nc_total{k=\"a\"} 1\nc_total{k=\"b\"} 2\n"},
      {"histogram with labels",
       Family("lat_seconds", "Latency.", MetricType::kHistogram,
              {MakeMetric(h, {{"method", "Get"}})}),
       "# HELP lat_seconds Latency.\n# TYPE lat_seconds histogram\n"
       "lat_seconds_bucket{method=\"Get\",le=\"0.005\"} 1\n"
       "lat_seconds_bucket{method=\"Get\",le=\"0.5\"} 3\n"
       "lat_seconds_bucket{method=\"Get\",le=\"10\"} 3\n"
       "lat_seconds_bucket{method=\"Get\",le=\"+Inf\"} 4\n"
       "lat_seconds_sum{method=\"Get\"} 1.25\n"
       "lat_seconds_count{method=\"Get\"} 4\n"},
      {"histogram without labels, large counts in exponent form like any value",
       Family("h", "H.", MetricType::kHistogram,
              {MakeMetric(HistogramValue{{{1e6, 999999}, {2e6, 12345678}}, 2e7, 12345679})}),
       "# HELP h H.\n# TYPE h histogram\n"
       "h_bucket{le=\"1e+06\"} 999999\n"
       "h_bucket{le=\"2e+06\"} 1.2345678e+07\n"
       "h_bucket{le=\"+Inf\"} 1.2345679e+07\n"
       "h_sum 2e+07\n"
       "h_count 1.2345679e+07\n"},
      {"histogram whose last bound is already infinite",
       Family("h", "H.", MetricType::kHistogram,
              {MakeMetric(HistogramValue{{{1, 1}, {INFINITY, 2}}, 3, 2})}),
       "# HELP h H.\n# TYPE h histogram\n"
       "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n"},
  };
  for (const Case& c : cases) {
    // The existing text must survive, which proves that WriteFamily appends to its output instead
    // of replacing it.
    std::string out = "prefix\n";
    EXPECT_FALSE(WriteFamily(out, c.family)) << c.name;
    // Counts follow the same notation as other values, so 999999 stays plain and 12345678 becomes
    // 1.2345678e+07. If the last bound is infinite already, no extra +Inf line may appear.
    EXPECT_EQ(out, std::string("prefix\n") + c.text) << c.name;
  }
}

TEST(WriteFamilyTest, RejectsUnwritableFamilies) {
  std::string out;
  base::Error no_name = WriteFamily(out, Family("", "x", MetricType::kGauge, {MakeMetric(1)}));
  base::Error no_series = WriteFamily(out, Family("g", "x", MetricType::kGauge, {}));
  EXPECT_EQ(no_name.Message(), "MetricFamily has no name");
  EXPECT_EQ(no_series.Message(), "MetricFamily has no metrics: g");
  // Both refusals come before anything is written; a HELP line left behind would corrupt output
  // shared with other families.
  EXPECT_EQ(out, "");

  // The first family is valid, yet the whole encoding fails because of the second, so a caller
  // gets an error and not truncated text.
  auto encoded = EncodeText({Family("a", "A.", MetricType::kGauge, {MakeMetric(1)}),
                             Family("b", "B.", MetricType::kGauge, {})});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "MetricFamily has no metrics: b");
}

TEST(WriteFamilyTest, ReadsBackAsWritten) {
  // The inputs are chosen to trip a parser: quotes, backslashes and newlines that need escaping,
  // an empty label value, and braces, comma and equals sign inside a value, where they must not be
  // taken as syntax.
  std::vector<MetricFamily> families = {
      Family("a_total", "Line one\nline \\two\\", MetricType::kCounter,
             {MakeMetric(0.1 + 0.2, {{"x", "\"q\"\n\\"}, {"y", ""}}),
              MakeMetric(1.5e-7, {{"x", "b"}, {"y", "}{,=\""}})}),
      Family("b", "B.", MetricType::kGauge,
             {
                 MakeMetric(-INFINITY),
             }),
      Family("c_seconds", "C.", MetricType::kHistogram,
             {MakeMetric(HistogramValue{{{0.005, 0}, {0.25, 7}, {2.5, 1234567}}, 3.75, 1234569},
                         {{"code", "OK"}})}),
      Family("d", "D.", MetricType::kUntyped, {MakeMetric(18446744073709551615.0)}),
  };
  auto text = EncodeText(families);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto parsed = testing::ParseText(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message() << "\n" << *text;
  // Both lists are indexed together below, so a difference in length has to end the test here. The
  // same holds for the metrics of each family.
  ASSERT_EQ(parsed->size(), families.size());
  for (size_t i = 0; i < families.size(); ++i) {
    const MetricFamily& want = families[i];
    const MetricFamily& got = (*parsed)[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.help, want.help);
    EXPECT_EQ(got.type, want.type);
    ASSERT_EQ(got.metrics.size(), want.metrics.size()) << want.name;
    for (size_t j = 0; j < want.metrics.size(); ++j) {
      EXPECT_EQ(got.metrics[j].labels, want.metrics[j].labels) << want.name;
      // Exact equality is possible because the shortest form reads back to the same double. NaN is
      // absent from the input, as it would fail this comparison even when read correctly.
      EXPECT_EQ(got.metrics[j].value, want.metrics[j].value) << want.name;
      EXPECT_EQ(got.metrics[j].histogram.buckets, want.metrics[j].histogram.buckets);
      EXPECT_EQ(got.metrics[j].histogram.sum, want.metrics[j].histogram.sum);
      // The count 1234569 is written as 1.234569e+06, so the parser has to recover a whole number
      // from exponent form.
      EXPECT_EQ(got.metrics[j].histogram.count, want.metrics[j].histogram.count);
    }
  }
}

}  // namespace
}  // namespace platform::metrics
