#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Every place that decides whether a host needs a lookup (or is named by a
// certificate as an address) asks this one check, so they cannot disagree.
TEST(Strings, IPLiterals) {
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "[::1]", "2001:db8::1", "[2001:db8::1]",
                           "::ffff:192.0.2.1", "[::ffff:192.0.2.1]"}) {
    EXPECT_TRUE(IsIPLiteral(host)) << host;
  }
  for (const char* host :
       {"", "localhost", "sts.us-east-1.amazonaws.com", "[::1", "::1]", "[]", "1.2.3", "1.2.3.256",
        "[127.0.0.1]", "127.0.0.1:80", "[::1]:443", "fe80::1%eth0", "127.0.0.1.example.com"}) {
    EXPECT_FALSE(IsIPLiteral(host)) << host;
  }
}

}  // namespace
}  // namespace base
