/*
 * Checks percent-decoding and encoding for queries and paths, and the parsing and writing of whole
 * query strings built on them. Decoding reports a bad escape as an error that quotes it, and
 * parsing passes that error on. Encoding is checked against fixed text and by decoding it again,
 * so both directions must change together.
 */
#include "platform/http/query.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform::http {
namespace {

// The two decoders differ in the plus sign: a query reads it as a space, a path keeps it. Both
// need two hex digits after a percent sign, in either case.
TEST(UnescapeTest, QueryAndPath) {
  using Want = std::optional<std::string>;  // nullopt: an error
  struct Case {
    const char* in;
    Want query;
    Want path;
  } cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a+b", "a b", "a+b"},
      {"a%20b", "a b", "a b"},
      {"%2Fx%2f", "/x/", "/x/"},
      {"prom%65theus", "prometheus", "prometheus"},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%", std::nullopt, std::nullopt},
      {"%a", std::nullopt, std::nullopt},
      {"a%zzb", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
      {"%0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    // Turns a failed result into nullopt, so that success and error compare against the same
    // column.
    EXPECT_EQ(q ? Want(*q) : std::nullopt, c.query) << c.in;
    EXPECT_EQ(p ? Want(*p) : std::nullopt, c.path) << c.in;
  }
}

// The quoted text starts at the percent sign and is at most three characters long: a%zzb gives
// %zz, and ab%1, where the input ends early, gives %1.
TEST(UnescapeTest, ErrorNamesTheBadEscape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a%zzb", "invalid URL escape \"%zz\""},
      {"ab%1", "invalid URL escape \"%1\""},
      {"ab%", "invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    auto r = QueryUnescape(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    // A std::string with an explicit length, because one input holds a zero byte at which a C
    // string would end.
    std::string in;
    const char* query;
    const char* path;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {";,", "%3B%2C", "%3B%2C"},
      {"\xe2\x82\xac", "%E2%82%AC", "%E2%82%AC"},
      {std::string("\0%", 2), "%00%25", "%00%25"},
  };
  // Paths leave $&+:=@ as they are, while a slash, a question mark, a semicolon and a comma are
  // escaped in both forms.
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    // Every escaped form decodes back to the input.
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)).value(), c.in);
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value(), c.in);
  }
}

// Pairs end at & or ;, and empty ones are skipped. The first equals sign splits key from value, so
// a=b=c gives a the value b=c. Splitting comes before decoding, and commas split nothing.
TEST(ParseQueryTest, Pairs) {
  struct Case {
    const char* raw;
    Values want;
    bool error;
  } cases[] = {
      {"", {}, false},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, false},
      {"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}, false},
      {"a=1&a=2;a=3", {{"a", {"1", "2", "3"}}}, false},
      {"&&a=1&;", {{"a", {"1"}}}, false},
      {"a", {{"a", {""}}}, false},
      {"a=", {{"a", {""}}}, false},
      {"=x", {{"", {"x"}}}, false},
      {"a=b=c", {{"a", {"b=c"}}}, false},
      {"k+1=v%20w+x", {{"k 1", {"v w x"}}}, false},
      {"regions=eu-west-1,,us-east-2", {{"regions", {"eu-west-1,,us-east-2"}}}, false},
      {"regions=eu-west-1%2Cus-east-2", {{"regions", {"eu-west-1,us-east-2"}}}, false},
      // A pair that does not decode is dropped; the others stay.
      {"a=%zz&b=2", {{"b", {"2"}}}, true},
      {"%zz=1&b=2&b=%", {{"b", {"2"}}}, true},
  };
  for (const auto& c : cases) {
    Values got;
    // Fills the map even when it returns an error, so the good pairs can still be used; ParseQuery
    // on the same input gives no values at all.
    base::Error err = ParseQueryInto(c.raw, got);
    EXPECT_EQ(got, c.want) << c.raw;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.raw;
    auto strict = ParseQuery(c.raw);
    EXPECT_EQ(strict.has_value(), !c.error) << c.raw;
    if (strict) {
      EXPECT_EQ(*strict, c.want);
    }
  }
}

TEST(ParseQueryTest, ReportsTheFirstError) {
  Values got;
  // Both pairs are bad; the error of the first must not be overwritten by that of the second.
  base::Error err = ParseQueryInto("a=%1&b=%zz", got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid URL escape \"%1\"");
}

TEST(EncodeQueryTest, SortedByKeyAndRoundTrips) {
  Values v = {{"b", {"2", "1"}}, {"a b", {"x&y"}}, {"c", {""}}};
  // Keys come out sorted, but the values of one key keep their order, so b=2 stays before b=1. An
  // empty value keeps its equals sign.
  EXPECT_EQ(EncodeQuery(v), "a+b=x%26y&b=2&b=1&c=");
  EXPECT_EQ(ParseQuery(EncodeQuery(v)).value(), v);
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace platform::http
