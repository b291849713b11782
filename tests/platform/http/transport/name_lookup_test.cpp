// Name lookups of the dialers: literals and the local system without a
// query, names from /etc/hosts, and a lookup that ends with its context or
// its deadline.
#include "platform/http/transport/name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

using platform::http::transport::LookupHost;
using platform::http::transport::SocketAddress;

std::string Text(const SocketAddress& a) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

std::vector<std::string> Texts(const std::vector<SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(Text(a));
  return out;
}

TEST(NameLookup, AnswersWithoutAQuery) {
  struct Case {
    std::string host;
    int family;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", AF_UNSPEC, {"127.0.0.1:8080"}},
      {"::1", AF_UNSPEC, {"[::1]:8080"}},
      {"", AF_UNSPEC, {"127.0.0.1:8080", "[::1]:8080"}},
      {"", AF_INET6, {"[::1]:8080"}},
      // The hosts file of every Linux names the local system.
      {"localhost", AF_INET, {"127.0.0.1:8080"}},
  };
  for (const auto& c : cases) {
    auto got = LookupHost(base::Context::Background(), c.host, 8080, c.family, std::nullopt);
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    EXPECT_EQ(Texts(*got), c.want) << c.host;
  }
}

TEST(NameLookup, EndsWithItsContextOrDeadline) {
  // A name no hosts file holds: the lookup needs a name server, and ends
  // before any answer.
  const std::string host = "nimbrel-lookup-test.invalid";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto canceled = LookupHost(ctx, host, 80, AF_UNSPEC, std::nullopt);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(), "lookup " + host + ": operation was canceled");

  auto late = LookupHost(base::Context::Background(), host, 80, AF_UNSPEC,
                         base::Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "lookup " + host + ": i/o timeout");
}

}  // namespace
