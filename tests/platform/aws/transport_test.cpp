// The shared transport: connections are reused across clients and threads,
// and many threads can send at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/aws/http.h"
#include "platform/aws/services/athena.h"
#include "platform/aws/services/prometheus.h"
#include "test_server.h"

namespace platform::aws {
namespace {

using testing::Recorded;
using testing::TestServer;

Config ConfigFor(const TestServer& server) {
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = server.URL();
  cfg.Credentials = NewStaticCredentialsProvider("AKIDTEST", "secret");
  return cfg;
}

TEST(Transport, ReusesConnectionsAcrossClients) {
  TestServer server(nullptr, /*keep_alive=*/true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(NewPrometheusClient(ConfigFor(server))->ListWorkspaces(base::Context(), {}));
    ASSERT_TRUE(NewAthenaClient(ConfigFor(server))->ListWorkGroups(base::Context(), {}));
  }
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.remote_port);
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Transport, ConcurrentRequests) {
  TestServer server([](const Recorded& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"workspaces":[{"workspaceId":")" + req.query + R"("}]})",
                    "application/json");
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto client = NewPrometheusClient(ConfigFor(server));
      for (int i = 0; i < 10; ++i) {
        std::string alias = std::to_string(t) + "-" + std::to_string(i);
        auto out = client->ListWorkspaces(base::Context(), {.Alias = alias});
        if (out && out->Workspaces.size() == 1 &&
            out->Workspaces[0].WorkspaceId == "alias=" + alias) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
}

TEST(Transport, UriEncode) {
  EXPECT_EQ(UriEncode("aZ09-_.~ /+=é"), "aZ09-_.~%20%2F%2B%3D%C3%A9");
  EXPECT_EQ(UriEncode("a/b c", /*keep_slash=*/true), "a/b%20c");
}

}  // namespace
}  // namespace platform::aws
