// The shared transport: connections are reused across clients and threads,
// and many threads can send at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/aws/athena.h"
#include "platform/aws/http.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/transfer_loop.h"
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

// This process's connected sockets to `port` on 127.0.0.1, from the kernel's
// table (closed ones linger there without an inode).
int ClientSocketsTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && inode != "0") ++n;
  }
  return n;
}

// Holds every request until `group` of them have arrived, then answers them
// together: `group` calls are in flight at once, wave after wave.
class Waves {
 public:
  explicit Waves(int group) : group_(group) {}

  TestServer::Handler Handler() {
    return [this](const Recorded&, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        const int wave = arrived_++ / group_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20),
                     [&] { return arrived_ >= (wave + 1) * group_; });
      }
      res.status = 200;
      res.set_content(R"({"workspaces":[]})", "application/json");
    };
  }

 private:
  const int group_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// `tasks` threads make `calls` calls each, one after another; how many
// succeeded.
int CallFromTasks(const TestServer& server, int tasks, int calls) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < tasks; ++i) {
    threads.emplace_back([&] {
      auto client = NewPrometheusClient(ConfigFor(server));
      for (int c = 0; c < calls; ++c) {
        if (client->ListWorkspaces(base::Context(), {})) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  return ok;
}

// The client ports the server saw requests from: one per connection.
size_t ConnectionsSeen(TestServer& server) {
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.remote_port);
  return ports.size();
}

TEST(Transport, ConnectionsOfABurstCloseOnceIdle) {
  // Forty calls in flight at once need forty connections; once the transport
  // has been idle a moment they are closed rather than kept until the peer
  // drops them.
  constexpr int kCalls = 40;
  Waves waves(kCalls);
  TestServer server(waves.Handler(), /*keep_alive=*/true, /*threads=*/kCalls);
  ASSERT_EQ(CallFromTasks(server, kCalls, 1), kCalls);
  EXPECT_EQ(ConnectionsSeen(server), static_cast<size_t>(kCalls));

  int open = ClientSocketsTo(server.port());
  for (int i = 0; i < 1000 && open != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = ClientSocketsTo(server.port());
  }
  EXPECT_EQ(open, 0) << "connections still open 20 s after the burst";
}

TEST(Transport, ChainsOfCallsReuseTheirConnections) {
  // A hundred tasks make three calls each, one after another, all in flight
  // at once: every wave of answers frees the connections the next wave
  // needs, so a hundred connections carry all three hundred calls. Past a
  // few dozen transfers to one endpoint the transport spreads them over
  // several connection caches; a call must go where a connection waits.
  constexpr int kTasks = 100;
  constexpr int kCallsPerTask = 3;
  Waves waves(kTasks);
  TestServer server(waves.Handler(), /*keep_alive=*/true, /*threads=*/2 * kTasks,
                    /*idle_timeout=*/std::chrono::seconds(30));
  ASSERT_EQ(CallFromTasks(server, kTasks, kCallsPerTask), kTasks * kCallsPerTask);
  EXPECT_LE(ConnectionsSeen(server), static_cast<size_t>(kTasks));
}

TEST(Transport, CallsWaitForADescriptorRatherThanFail) {
  // With room for three more connections than are open, forty calls in
  // flight at once all get their answers: those without a descriptor wait
  // for one, and the transport never holds more than its budget allows.
  constexpr int kCalls = 40;
  constexpr int kRoom = 3;
  DescriptorBudget& budget = DescriptorBudget::Get();
  std::atomic<int64_t> peak_open{0};
  std::atomic<int> answered{0};
  TestServer server(
      [&](const Recorded&, httplib::Response& res) {
        int64_t now = budget.Open();
        for (int64_t p = peak_open.load(); now > p && !peak_open.compare_exchange_weak(p, now);) {
        }
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res.status = 200;
        res.set_content(R"({"workspaces":[]})", "application/json");
      },
      /*keep_alive=*/true, /*threads=*/kCalls);
  const int64_t limit = budget.Limit();
  const int64_t room = budget.Open() + kRoom;
  budget.SetLimitForTesting(room);
  const int ok = CallFromTasks(server, kCalls, 1);
  budget.SetLimitForTesting(limit);
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_LE(peak_open.load(), room);
}

// `calls` threads send one GET each through `client` at once; the results.
std::vector<base::Result<HttpResponse>> SendAtOnce(HttpClient& client, const TestServer& server,
                                                   int calls, const base::Context& ctx) {
  std::vector<base::Result<HttpResponse>> results(static_cast<size_t>(calls),
                                                  base::Fail(base::Error::New("not sent")));
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      HttpRequest req;
      req.url = server.URL() + "/call/" + std::to_string(i);
      results[static_cast<size_t>(i)] = client.Do(ctx, req);
    });
  }
  for (auto& th : threads) th.join();
  return results;
}

TEST(Transport, TransfersBeyondTheNewConnectionAllowanceTakeConnectionsThatComeFree) {
  // One loop allowed one new connection per window (plain HTTP metered as
  // TLS is): of twenty calls sent at once, those without a connection wait,
  // and take the connections of answered calls as they come free rather
  // than each opening its own.
  constexpr int kCalls = 20;
  auto client = NewHttpClient(
      {.loops = 1, .max_new_connections_per_loop = 1, .meter_plain_connections = true});
  TestServer server(
      [](const Recorded&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.status = 200;
        res.set_content("{}", "application/json");
      },
      /*keep_alive=*/true, /*threads=*/kCalls, /*idle_timeout=*/std::chrono::seconds(30));
  for (const auto& r : SendAtOnce(*client, server, kCalls, base::Context())) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kCalls));
  EXPECT_LT(ConnectionsSeen(server), static_cast<size_t>(kCalls));
}

TEST(Transport, TransfersWaitingForAConnectionStopWhenTheirContextEnds) {
  // The server holds every call: the first calls hold the only connections
  // the allowance gives, the rest wait for one, and all of them end with the
  // caller's context.
  constexpr int kCalls = 30;
  auto client = NewHttpClient(
      {.loops = 1, .max_new_connections_per_loop = 1, .meter_plain_connections = true});
  TestServer server(nullptr, /*keep_alive=*/true, /*threads=*/kCalls);
  server.SetHandler([&server](const Recorded&, httplib::Response& res) {
    server.Hold();
    res.status = 200;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceler([&, cancel = cancel] {
    while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  const auto results = SendAtOnce(*client, server, kCalls, ctx);
  canceler.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();
  }
  EXPECT_LT(server.Requests().size(), static_cast<size_t>(kCalls));
  server.Release();
}

TEST(Transport, AHeldTransferOpensItsOwnConnectionOnceItHasWaitedTheConnectTimeout) {
  // A loop that always counts as busy holds a second call to an endpoint
  // whose one connection carries a call that trickles (a byte every 100 ms,
  // for seconds). The held call waits no longer than a connection may take
  // to set up, then opens its own and is answered while the first goes on.
  auto client = NewHttpClient({.loops = 1,
                               .meter_plain_connections = true,
                               .idle_share_to_grow = 2,
                               .connect_timeout = std::chrono::milliseconds(200)});
  constexpr int kTrickledBytes = 40;
  TestServer server(
      [](const Recorded& req, httplib::Response& res) {
        res.status = 200;
        if (req.path != "/trickle") {
          res.set_content("{}", "application/json");
          return;
        }
        res.set_content_provider(kTrickledBytes, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   return sink.write("x", 1);
                                 });
      },
      /*keep_alive=*/true, /*threads=*/4);
  std::atomic<bool> trickle_done{false};
  std::thread trickle([&] {
    HttpRequest req;
    req.url = server.URL() + "/trickle";
    auto r = client->Do(base::Context(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      EXPECT_EQ(r->body.size(), static_cast<size_t>(kTrickledBytes));
    }
    trickle_done = true;
  });
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Past the loop's first window, which is judged when it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpRequest req;
  req.url = server.URL() + "/quick";
  auto quick = client->Do(base::Context(), req);
  const bool answered_first = !trickle_done;
  trickle.join();
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_EQ(quick->status, 200);
  EXPECT_TRUE(answered_first) << "the held call waited for the trickling one to end";
  EXPECT_EQ(ConnectionsSeen(server), 2u);
}

TEST(Transport, EndpointsWaitingForNewConnectionsTakeTurns) {
  // One new connection per window, and servers that hold every call until
  // all have arrived, so no connection comes free: three endpoints with four
  // calls each get their connections in turn, not one endpoint after another.
  constexpr int kEndpoints = 3;
  constexpr int kCallsEach = 4;
  constexpr int kCalls = kEndpoints * kCallsEach;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> arrivals;  // endpoint of each call, in the order they arrived
  std::vector<std::unique_ptr<TestServer>> servers;
  for (int e = 0; e < kEndpoints; ++e) {
    servers.push_back(std::make_unique<TestServer>(
        [&, e](const Recorded&, httplib::Response& res) {
          std::unique_lock lock(mu);
          arrivals.push_back(e);
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.size() >= kCalls; });
          res.status = 200;
        },
        /*keep_alive=*/true, /*threads=*/kCallsEach));
  }
  auto client = NewHttpClient(
      {.loops = 1, .max_new_connections_per_loop = 1, .meter_plain_connections = true});
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // All sent together, so every endpoint waits from the first window on.
      ++ready;
      while (ready < kCalls) std::this_thread::yield();
      HttpRequest req;
      req.url = servers[static_cast<size_t>(i % kEndpoints)]->URL() + "/call";
      auto r = client->Do(base::Context(), req);
      EXPECT_TRUE(r) << r.error().Message();
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kCalls));
  // Whichever endpoint came first, each of the others has had its turn by
  // the time one endpoint has had two.
  std::set<int> first(arrivals.begin(), arrivals.begin() + kEndpoints + 1);
  EXPECT_EQ(first.size(), static_cast<size_t>(kEndpoints))
      << "order: " << ::testing::PrintToString(arrivals);
}

TEST(Transport, UriEncode) {
  EXPECT_EQ(UriEncode("aZ09-_.~ /+=é"), "aZ09-_.~%20%2F%2B%3D%C3%A9");
  EXPECT_EQ(UriEncode("a/b c", /*keep_slash=*/true), "a/b%20c");
}

}  // namespace
}  // namespace platform::aws
