#include "base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error err = Error::New("bad");
  Case cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v", true, -3), "true -3"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%x", uint64_t{255}), "ff"},
      {Sprintf("%s", err), "bad"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%q", "Prometheus"), "\"Prometheus\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      // Spaces other than the ASCII one, format characters, private use and
      // unassigned code points are escaped.
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},                                   // no-break space
      {"\xe2\x80\x80\xe2\x80\x8a", "\"\\u2000\\u200a\""},  // en quad, hair space
      {"\xe3\x80\x80", "\"\\u3000\""},                     // ideographic space
      {"\xc2\xad", "\"\\u00ad\""},                         // soft hyphen
      {"\xcd\xb8", "\"\\u0378\""},                         // unassigned
      {"\xee\x80\x80", "\"\\ue000\""},                     // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},             // language tag
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},             // noncharacter
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},             // a surrogate is not UTF-8
      // Letters, marks, numbers, punctuation and symbols stay as they are,
      // inside the large ranges too.
      {"e\xcc\x81", "\"e\xcc\x81\""},                                // combining acute accent
      {"\xe4\xb8\xad\xea\xb0\x80", "\"\xe4\xb8\xad\xea\xb0\x80\""},  // CJK, Hangul
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},                  // CJK extension B
      {"\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\""},  // emoji, U+FFFD
      {"\xd9\xa3\xe2\x80\x94", "\"\xd9\xa3\xe2\x80\x94\""},  // Arabic-Indic three, em dash
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, DoubleShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},         {1.5, "1.5"},
      {0.1, "0.1"},     {1e21, "1e+21"},
      {1e-7, "1e-7"},   {123456789, "123456789"},
      {-2.25, "-2.25"}, {1e20, "100000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want);
}

}  // namespace
}  // namespace base
