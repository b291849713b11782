// Interoperability with an independent yamux implementation: a Go client
// (built here from go/interop_client) against our server session.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "go_peer.h"
#include "platform/yamux/pump.h"
#include "platform/yamux/session.h"
#include "test_util.h"

namespace platform::yamux {
namespace {

using namespace platform::yamux::testing;

constexpr int kClientStreams = 8;
// Both payloads exceed yamux's initial stream window of 256 KiB, so no transfer can finish unless
// window updates flow.
constexpr int kClientPayload = 4 << 20;
constexpr int kServerStreams = 4;
constexpr int kServerPayload = 1 << 20;

class GoInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once for the suite; a failed build is kept in build_ and reported by SetUp.
    build_ = BuildGoProgram(YAMUX_GO, YAMUX_GO_CLIENT_SOURCE, YAMUX_GO_BUILD_DIR, "interop_client");
  }
  void SetUp() override { ASSERT_EQ(build_.status, 0) << "go build failed:\n" << build_.log; }

  static inline GoBuild build_;
  GoPeer peer_;
};

// Each stream the client opens is bridged to a socketpair whose far end
// echoes (the shape in which streams reach a local server); the streams the
// server opens are echoed by the client.
TEST_F(GoInteropTest, StreamsBothWaysWithWindowUpdates) {
  ASSERT_TRUE(peer_.Spawn(
      build_.binary, {"-streams", std::to_string(kClientStreams), "-size",
                      std::to_string(kClientPayload), "-accept", std::to_string(kServerStreams)}));
  const int conn = peer_.AcceptConnection();
  ASSERT_GE(conn, 0) << "client did not connect:\n" << peer_.Stderr();
  LogSink log;
  Config config;
  config.log = log.Func();
  auto session = Session::Server(base::UniqueFd(conn), config);
  ASSERT_TRUE(session);

  std::atomic<int> pumped_ok{0};
  std::vector<std::thread> bridges;
  std::thread acceptor([&] {
    // The loop ends by count, so the acceptor can be joined while the session is open. A failed
    // Accept ends it early and shows up as a low pumped_ok.
    for (int i = 0; i < kClientStreams; ++i) {
      auto s = (*session)->Accept(Bounded(60s));
      if (!s) return;
      bridges.emplace_back([&pumped_ok, s = *s] {
        auto [mine, local] = SocketPair();
        std::thread echo([local] {
          char buf[32768];
          for (;;) {
            const ssize_t n = ::read(local, buf, sizeof buf);
            if (n <= 0) break;
            // send may take only part of the buffer, so the rest is retried from off.
            for (ssize_t off = 0; off < n;) {
              const ssize_t w = ::send(local, buf + off, n - off, MSG_NOSIGNAL);
              if (w <= 0) return;
              off += w;
            }
          }
          ::shutdown(local, SHUT_WR);
        });
        if (auto err = Pump(*s, mine)) {
          ADD_FAILURE() << "stream " << s->StreamID() << ": " << err.Message();
        } else {
          ++pumped_ok;
        }
        // Both threads use the socketpair, so it is closed only after the echo has ended.
        echo.join();
        ::close(mine);
        ::close(local);
      });
    }
  });

  std::atomic<int> echoed_ok{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < kServerStreams; ++i) {
    openers.emplace_back([&, i] {
      auto s = (*session)->Open(Bounded(60s));
      if (!s) return;
      // Lengths differ by stream, for i = 3 it is 1048576 + 999 = 1049575 bytes, so data landing
      // on the wrong stream fails the comparison.
      const std::string payload = Pattern(kServerPayload + i * 333, 50 + i);
      // Writing and reading overlap because the client echoes: with nobody reading, the echo would
      // fill its window and both directions could stall.
      std::thread writer([&] {
        (void)(*s)->Write(Bounded(60s), payload);
        (void)(*s)->CloseWrite();
      });
      auto got = ReadAll(**s, Bounded(60s));
      writer.join();
      if (got && *got == payload) ++echoed_ok;
    });
  }

  const int status = peer_.Wait(120s);
  // The acceptor appends to bridges without a lock, so it must be joined before the vector is
  // walked.
  acceptor.join();
  for (auto& t : openers) t.join();
  for (auto& t : bridges) t.join();
  EXPECT_EQ(status, 0) << peer_.Stderr();
  EXPECT_EQ(pumped_ok.load(), kClientStreams);
  EXPECT_EQ(echoed_ok.load(), kServerStreams);
  // The client hanging up ends the session without complaint.
  EXPECT_TRUE(Eventually([&] { return (*session)->Done().Done(); }));
  // The streamed text is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

}  // namespace
}  // namespace platform::yamux
