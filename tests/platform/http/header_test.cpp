/*
 * Pins down how header names are normalised and how the header map stores and finds its values.
 * Set, Add, Get, Values, Has and Del bring the name to its canonical form first, so spelling does
 * not matter to them. SetRaw and RawValues go round that step and use the name as given.
 */
#include "platform/http/header.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// A letter at the start or after a hyphen is raised and the others are lowered. An underscore
// starts no new word, so user_agent gives User_agent.
TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"a--b", "A--B"},
      {"-foo", "-Foo"},
      {"www-authenticate", "Www-Authenticate"},
      {"user_agent", "User_agent"},
      {"", ""},
      // Not a token: returned as it is.
      {"content type", "content type"},
      {"conTent:type", "conTent:type"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, SetAddGetDel) {
  Header h;
  EXPECT_EQ(h.Get("Location"), "");
  // A missing name gives a null pointer here but an empty string from Get, so callers of Values
  // must check before reading.
  EXPECT_EQ(h.Values("Location"), nullptr);
  EXPECT_FALSE(h.Has("location"));

  h.Add("x-a", "1");
  h.Add("X-A", "2");
  ASSERT_NE(h.Values("x-A"), nullptr);
  EXPECT_EQ(*h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("X-a"), "1");

  h.Set("x-a", "3");
  EXPECT_EQ(*h.Values("X-A"), std::vector<std::string>{"3"});
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.entries().begin()->first, "X-A");

  h.Del("X-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.size(), 0u);
}

TEST(HeaderTest, RawKeysStayAsGiven) {
  Header h;
  h.SetRaw("content-type", {"text/html", "x"});
  // The raw key is kept; canonical lookups do not see it.
  EXPECT_EQ(h.entries().count("content-type"), 1u);
  EXPECT_FALSE(h.Has("Content-Type"));
  ASSERT_NE(h.RawValues("content-type"), nullptr);
  EXPECT_EQ(h.RawValues("content-type")->size(), 2u);

  Header copy = h.Clone();
  // The canonical name does not replace the raw one, so the copy holds two entries, while the
  // original keeps its one.
  copy.Set("Content-Type", "a");
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace platform::http
