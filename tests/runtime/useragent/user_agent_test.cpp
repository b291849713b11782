#include "runtime/useragent/user_agent.h"

#include <gtest/gtest.h>

namespace runtime::useragent {
namespace {

TEST(UserAgent, ParsesVersionOsAndArch) {
  struct Case {
    std::string text, version, os, arch;
  } cases[] = {
      {"Halvern/10.4.0-pre (linux; amd64)", "10.4.0-pre", "linux", "amd64"},
      {"Halvern/7.0.0 (darwin; arm64)", "7.0.0", "darwin", "arm64"},
      {"Halvern/1.22.333+build.7/x (Windows10; X86)", "1.22.333+build.7/x", "Windows10", "X86"},
  };
  for (const auto& c : cases) {
    auto ua = UserAgent::Parse(c.text);
    ASSERT_TRUE(ua.has_value()) << c.text;
    EXPECT_EQ(ua->HalvernVersion(), c.version);
    EXPECT_EQ(ua->os(), c.os);
    EXPECT_EQ(ua->arch(), c.arch);
    EXPECT_FALSE(ua->IsUnknown());
    // String gives back the text, which parses to the same record.
    EXPECT_EQ(ua->String(), c.text);
    auto again = Parse(ua->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *ua);
  }
}

TEST(UserAgent, RefusesMalformedTexts) {
  const char* cases[] = {
      "",
      "Halvern/10.4 (linux; amd64)",          // two-part version
      "Halvern/10 (linux; amd64)",            // one-part version
      "Halvern/10.4.0 (li nux; amd64)",       // space in the OS word
      "Halvern/10.4.0 (linux-gnu; amd64)",    // hyphen in the OS word
      "Halvern/10.4.0 (linux; x86-64)",       // hyphen in the architecture word
      "Halvern/10.4.0 (linux; amd64) ",       // trailing space
      "Halvern/10.4.0 (linux; amd64)\n",      // trailing line feed
      " Halvern/10.4.0 (linux; amd64)",       // leading space
      "Halvern/10.4.0 pre (linux; amd64)",    // space inside the version
      "Halvern/10.4.0 (linux;amd64)",         // no space after ";"
      "Halvern/10.4.0  (linux; amd64)",       // two spaces
      "Halvern/10.4.0 (; amd64)",             // empty OS word
      "halvern/10.4.0 (linux; amd64)",        // product word in lower case
      "Halvern/10.4.0 (linux; amd64) extra",  // text after the closing bracket
      "Mozilla/5.0 (X11; Linux x86_64)",
  };
  for (const char* text : cases) {
    auto ua = UserAgent::Parse(text);
    ASSERT_FALSE(ua.has_value()) << text;
    EXPECT_EQ(ua.error().Message(), "invalid user agent format");
    EXPECT_TRUE(base::Is(ua.error(), ErrInvalidFormat()));
  }
}

}  // namespace
}  // namespace runtime::useragent
