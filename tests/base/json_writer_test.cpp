/*
 * Checks the exact JSON text built by AppendJsonString and JsonWriter. Encoded gives every
 * escaping case an empty string to append to; the writer tests chain calls on one JsonWriter and
 * read str() after closing the outermost value.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string Encoded(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  // Each byte that fits no valid UTF-8 sequence becomes its own U+FFFD (ef bf bd): the three
  // surrogate bytes give three, the overlong pair two.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, NestedStructureWithoutWhitespace) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a").Int(-1);
  w.Key("b").BeginArray().Bool(true).Null().String("x").EndArray();
  w.Key("c").BeginObject().EndObject();
  // An absent list must stay distinct from an empty one: null here, [] for "e".
  w.Key("d").StringList(std::nullopt);
  w.Key("e").StringList(std::vector<std::string>{});
  w.Key("f").StringList(std::vector<std::string>{"1", "2"});
  // 2^64 - 1 would print as -1 if it passed through a signed 64-bit integer.
  w.Key("g").Uint(18446744073709551615ull);
  w.Key("h").Double(0.5);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[true,null,"x"],"c":{},"d":null,"e":[],"f":["1","2"],)"
                     R"("g":18446744073709551615,"h":0.5})");
}

TEST(JsonWriterTest, TopLevelArrayOfObjects) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject().Key("id").String("a").EndObject();
  // The writer itself must put the comma before this second element.
  w.BeginObject().Key("id").String("b").EndObject();
  w.EndArray();
  EXPECT_EQ(w.str(), R"([{"id":"a"},{"id":"b"}])");
}

}  // namespace
}  // namespace base
