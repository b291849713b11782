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
