/*
 * Pins the exact text that the log renderer gives for values, with tables of input and expected
 * output. Values take two routes: WriteJsonValue writes them as JSON, and FormatKey turns them
 * into plain text for use as keys. The routes differ on purpose in the tables: 1500ms is
 * 1500000000 in JSON but 1.5s as a key, and null becomes <nil>. FormatDuration is checked by
 * itself.
 */
#include "runtime/log/render.h"

#include <gtest/gtest.h>

#include <limits>

namespace runtime::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The expectation is not fatal, so after a failed write the caller still compares the text and
// reports the case name.
std::string Json(const Value& v) {
  base::JsonWriter w;
  EXPECT_TRUE(WriteJsonValue(w, v));
  return w.Take();
}

// 2026-12-13T21:45:07Z
const system_clock::time_point kSecond = system_clock::time_point(1797198307s);

// The first bytes case passes its length of 5 because the data starts with a zero byte, where a
// plain C string would end.
TEST(Render, JsonFormOfEveryKind) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"null", nullptr, "null"},
      {"text", "a<b", "\"a\\u003cb\""},
      {"negative", -42, "-42"},
      {"unsigned", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"double", 1.5, "1.5"},
      {"large double", 1e21, "1e+21"},
      {"float in its own precision", 0.1f, "0.1"},
      {"large float", 3e38f, "3e+38"},
      {"bool", false, "false"},
      {"list", ValueList{1, "x", nullptr}, "[1,\"x\",null]"},
      {"empty list", ValueList{}, "[]"},
      {"map in key order", ValueMap{{"b", 1}, {"B", 2}, {"a", ValueMap{{"z", true}}}},
       "{\"B\":2,\"a\":{\"z\":true},\"b\":1}"},
      {"record in field order", Record{{{"Z", 1}, {"A", "x"}}}, "{\"Z\":1,\"A\":\"x\"}"},
      {"bytes", Bytes{std::string("\x00\xff\x10hi", 5)}, "\"AP8QaGk=\""},
      {"bytes, one short", Bytes{"ab"}, "\"YWI=\""},
      {"bytes, two short", Bytes{"a"}, "\"YQ==\""},
      {"empty bytes", Bytes{""}, "\"\""},
      {"time", kSecond + 123456789ns, "\"2026-12-13T21:45:07.123456789Z\""},
      {"time, trailing zeros trimmed", kSecond + 120ms, "\"2026-12-13T21:45:07.12Z\""},
      {"time, whole second", kSecond, "\"2026-12-13T21:45:07Z\""},
      {"duration", 1500ms, "1500000000"},
      {"error", base::Error::New("bad \"thing\""), "\"bad \\\"thing\\\"\""},
      {"no error", base::Error(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.value), c.want) << c.name;
  }
}

// The bad number sits in a map inside a list, so the failure must travel up through both
// containers to the outer call.
TEST(Render, NonFiniteNumbersHaveNoJsonForm) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    base::JsonWriter w;
    EXPECT_FALSE(WriteJsonValue(w, ValueList{1, ValueMap{{"k", d}}}));
  }
}

// Doubles switch to exponent form at 1e6 and below 0.0001, so 123456 stays plain while 1e6 becomes
// 1e+06. Records print only their values, while maps print sorted keys too.
TEST(Render, KeysThatAreNotTexts) {
  struct Case {
    Value key;
    std::string want;
  } cases[] = {
      {"text", "text"},
      {-7, "-7"},
      {true, "true"},
      {nullptr, "<nil>"},
      {2.5, "2.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {ValueList{1, "a"}, "[1 a]"},
      {ValueMap{{"b", 2}, {"a", 1}}, "map[a:1 b:2]"},
      {Record{{{"X", 1}, {"Y", "y"}}}, "{1 y}"},
      {Bytes{"\x01\xff"}, "[1 255]"},
      {1500ms, "1.5s"},
      {kSecond + 5ms, "2026-12-13 21:45:07.005 +0000 UTC"},
      {base::Error::New("e"), "e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatKey(c.key), c.want);
  }
}

// Units below the largest are kept even when zero, as in 100h0m0s, and 7001ms becomes 7.001s. The
// bytes C2 B5 are the micro sign in UTF-8.
TEST(Render, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {-4min - 5s, "-4m5s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {100h, "100h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace runtime::log
