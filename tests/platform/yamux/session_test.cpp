/*
 * Runs yamux sessions against each other over real socketpairs, so frames sent by one end are
 * handled by a live session at the other. The fixture starts a server and client pair before its
 * tests, which open a stream on one side, accept it on the other and check data, half-close,
 * reset, go-away and shutdown. Calls that yield a value are true on success, while calls that
 * yield just an error, such as CloseWrite, Reset and VerifyConfig, are false on success. State
 * that depends on the peer having handled a frame is polled with Eventually, because the two ends
 * run independently.
 */
#include "platform/yamux/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "platform/yamux/errors.h"
#include "test_util.h"

namespace platform::yamux {
namespace {

using namespace platform::yamux::testing;

// A client and a server session joined by a socketpair.
class SessionPairTest : public ::testing::Test {
 protected:
  // Replaces the log function of both configs, whatever the caller passed, so that diagnostics
  // land in the fixture's sinks. A failed assertion here returns from Start alone and leaves
  // server_ and client_ null.
  void Start(Config server_config = {}, Config client_config = {}) {
    server_config.log = server_log_.Func();
    client_config.log = client_log_.Func();
    auto [a, b] = SocketPair();
    // UniqueFd takes over the raw descriptor, so the fixture does not close either end itself.
    auto server = Session::Server(base::UniqueFd(a), server_config);
    auto client = Session::Client(base::UniqueFd(b), client_config);
    ASSERT_TRUE(server && client);
    server_ = std::move(*server);
    client_ = std::move(*client);
  }
  void SetUp() override { Start(); }

  // Returns null after recording the failure, since an ASSERT cannot be used in a function that
  // returns a value. Callers therefore check the pointer before they use it.
  std::shared_ptr<Stream> Open(Session& s) {
    auto stream = s.Open(Bounded());
    EXPECT_TRUE(stream.has_value()) << stream.error().Message();
    return stream ? *stream : nullptr;
  }
  std::shared_ptr<Stream> Accept(Session& s) {
    auto stream = s.Accept(Bounded());
    EXPECT_TRUE(stream.has_value()) << stream.error().Message();
    return stream ? *stream : nullptr;
  }

  // The sinks are declared before the sessions and so are destroyed after them. The log functions
  // hold a plain pointer to their sink, and a session that logs while being destroyed would
  // otherwise write into a dead object.
  LogSink server_log_;
  LogSink client_log_;
  std::unique_ptr<Session> server_;
  std::unique_ptr<Session> client_;
};

// Follows one stream through its whole life: data one way, half-close, data back, second
// half-close, and then removal from both sessions.
TEST_F(SessionPairTest, OpenAcceptExchangeAndHalfClose) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->StreamID(), 1u);
  // The client writes and half-closes before the server accepts, so the session has to keep the
  // data and the end of stream until someone picks the stream up.
  ASSERT_TRUE(c->Write("hello"));
  ASSERT_FALSE(c->CloseWrite());

  auto s = Accept(*server_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StreamID(), 1u);
  // ReadAll returns once a read yields 0 bytes, so it depends on the CloseWrite above; without
  // that it would fail at its deadline.
  auto got = ReadAll(*s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hello");

  // The client's half-close leaves the other direction open.
  ASSERT_TRUE(s->Write("world"));
  ASSERT_FALSE(s->CloseWrite());
  auto back = ReadAll(*c);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "world");

  // Writing after the own half-close fails; both sides forget the stream.
  auto late = c->Write("late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), StreamClosed()));
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));

  auto c2 = Open(*client_);
  ASSERT_TRUE(c2);
  // Client stream IDs go up in steps of two, and 1 is not handed out again although that stream is
  // already forgotten.
  EXPECT_EQ(c2->StreamID(), 3u);
}

// The side that opens a stream decides the parity of its ID: the server takes 2 and 4, where the
// client takes 1 and 3.
TEST_F(SessionPairTest, ServerOpensEvenStreams) {
  auto s1 = Open(*server_);
  auto s2 = Open(*server_);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->StreamID(), 2u);
  EXPECT_EQ(s2->StreamID(), 4u);
  ASSERT_TRUE(s2->Write("to four"));
  ASSERT_FALSE(s2->CloseWrite());

  // Streams are accepted in the order they were opened, even though data was written just on the
  // second one.
  auto c1 = Accept(*client_);
  auto c2 = Accept(*client_);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->StreamID(), 2u);
  EXPECT_EQ(c2->StreamID(), 4u);
  auto got = ReadAll(*c2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "to four");
}

TEST_F(SessionPairTest, ResetAbortsBothDirections) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("x"));
  auto s = Accept(*server_);
  ASSERT_TRUE(s);
  char buf[8];
  // Consumes the single byte before the reset, so the next read has nothing buffered and its
  // result can come from the reset alone.
  auto n = s->Read(Bounded(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);

  ASSERT_FALSE(c->Reset());
  // This read waits for the reset to arrive. Once it has failed, the server side knows of the
  // reset, so the write below can be expected to fail at once without polling.
  auto r = s->Read(Bounded(), buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), StreamReset())) << r.error().Message();
  auto w = s->Write("y");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), StreamReset()));
  // The side that called Reset sees the same error as its peer, not StreamClosed.
  auto own = c->Read(Bounded(), buf);
  ASSERT_FALSE(own);
  EXPECT_TRUE(base::Is(own.error(), StreamReset()));
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

// Several megabytes each way at once on one stream: only possible when both
// sides keep granting window, and any overrun of a window would end the
// session with a protocol error.
TEST(SessionTransferTest, LargeTransferBothDirections) {
  struct Case {
    const char* name;
    uint32_t window;
  };
  for (const Case& c :
       {Case{"initial window", kInitialStreamWindow}, Case{"larger window", 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    Config config;
    config.max_stream_window_size = c.window;
    auto [a, b] = SocketPair();
    auto server = Session::Server(base::UniqueFd(a), config);
    auto client = Session::Client(base::UniqueFd(b), config);
    ASSERT_TRUE(server && client);

    // The payloads are 6 MiB and 5 MiB, so even with the 1 MiB window the upload is six windows
    // long and needs repeated grants.
    const std::string up = Pattern(6 << 20, 1);
    const std::string down = Pattern(5 << 20, 2);
    auto cs = (*client)->Open(Bounded());
    ASSERT_TRUE(cs);
    // Nothing has been written yet, so Open by itself must announce the stream to the peer.
    auto ss = (*server)->Accept(Bounded());
    ASSERT_TRUE(ss);

    // Each result is written by one reader thread and looked at after that thread is joined, so no
    // lock is needed.
    base::Result<std::string> server_got, client_got;
    std::thread server_reader([&] { server_got = ReadAll(**ss, Bounded(30s)); });
    std::thread client_reader([&] { client_got = ReadAll(**cs, Bounded(30s)); });
    std::thread server_writer([&] {
      EXPECT_TRUE((*ss)->Write(Bounded(30s), down));
      EXPECT_FALSE((*ss)->CloseWrite());
    });
    // EXPECT rather than ASSERT matters here: an early return would destroy threads that are still
    // joinable, which ends the process through std::terminate.
    EXPECT_TRUE((*cs)->Write(Bounded(30s), up));
    EXPECT_FALSE((*cs)->CloseWrite());
    server_writer.join();
    server_reader.join();
    client_reader.join();

    ASSERT_TRUE(server_got) << server_got.error().Message();
    ASSERT_TRUE(client_got) << client_got.error().Message();
    // Compares inside EXPECT_TRUE so that a mismatch reports the size instead of printing
    // megabytes of binary data.
    EXPECT_TRUE(*server_got == up) << "server received " << server_got->size() << " bytes";
    EXPECT_TRUE(*client_got == down) << "client received " << client_got->size() << " bytes";
    EXPECT_FALSE((*server)->IsClosed());
    EXPECT_FALSE((*client)->IsClosed());
  }
}

TEST_F(SessionPairTest, WriterWaitsForWindowUntilReaderConsumes) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  auto s = Accept(*server_);
  ASSERT_TRUE(s);

  // Nobody reads yet: exactly one window's worth goes out, then Write waits.
  const std::string payload = Pattern(kInitialStreamWindow + 1000, 3);
  // The payload is 1000 bytes longer than the window. Since no read hands window back, the write
  // cannot finish and must end with its own deadline.
  auto w = c->Write(Bounded(300ms), payload);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::DeadlineExceeded())) << w.error().Message();

  std::string got;
  std::string buf(65536, '\0');
  // The stream stays open, so there is no end of stream to stop at. The loop drains what arrived
  // and leaves when a read finds nothing for 300 ms.
  for (;;) {
    auto n = s->Read(Bounded(300ms), buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::DeadlineExceeded()));
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), kInitialStreamWindow);
  // The 1000 bytes that did not fit are dropped with the failed Write and not sent later when
  // window returns, which is why the next read below yields exactly "tail".
  EXPECT_TRUE(got == payload.substr(0, kInitialStreamWindow));

  // Reading granted new window, so writing goes on.
  ASSERT_TRUE(c->Write(Bounded(), "tail"));
  auto n = s->Read(Bounded(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "tail");
}

TEST_F(SessionPairTest, PingBothWays) {
  auto rtt = client_->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  // A round trip over a local socket may be too short to measure, so zero is accepted.
  EXPECT_GE(rtt->count(), 0);
  ASSERT_TRUE(server_->Ping());
}

TEST_F(SessionPairTest, GoAwayRefusesNewStreamsButKeepsExistingOnes) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  auto s = Accept(*server_);
  ASSERT_TRUE(s);

  ASSERT_FALSE(server_->GoAway());
  // The ping's answer is written after the go-away, so it has arrived.
  ASSERT_TRUE(client_->Ping());
  // The refusal comes from the client's own Open, which already knows of the go-away.
  auto refused = client_->Open(Bounded());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), RemoteGoAway()));

  ASSERT_TRUE(c->Write("still"));
  ASSERT_FALSE(c->CloseWrite());
  auto got = ReadAll(*s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "still");
  // The side that sent the go-away may still open streams itself.
  ASSERT_TRUE(server_->Open(Bounded()));
}

// Echoes 64 streams at once. Payloads run from 100000 bytes for i = 0 to 161551 for i = 63, each
// with its own seed, so bytes delivered to the wrong stream or lost are noticed.
TEST_F(SessionPairTest, ManyConcurrentStreams) {
  constexpr int kStreams = 64;
  std::atomic<bool> stop{false};
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; ++i) {
      auto s = server_->Accept(Bounded());
      if (!s) return;
      // Copies the shared_ptr into the thread, which keeps the stream alive after the acceptor's
      // local result goes away.
      echoes.emplace_back([s = *s] {
        std::string buf(16384, '\0');
        for (;;) {
          auto n = s->Read(Bounded(), buf);
          if (!n || *n == 0) break;
          if (!s->Write(std::string_view(buf.data(), *n))) return;
        }
        (void)s->CloseWrite();
      });
    }
  });

  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto c = client_->Open(Bounded());
      if (!c) return;
      const std::string payload = Pattern(100000 + i * 977, 100 + i);
      // Writes on a second thread so that the echo is read while the payload is still going out.
      std::thread writer([&] {
        (void)(*c)->Write(Bounded(), payload);
        (void)(*c)->CloseWrite();
      });
      auto got = ReadAll(**c);
      writer.join();
      if (got && *got == payload) ++ok;
    });
  }
  // The acceptor must be joined before echoes is walked, because it is still appending to that
  // vector until it ends.
  for (auto& t : clients) t.join();
  acceptor.join();
  for (auto& t : echoes) t.join();
  EXPECT_EQ(ok.load(), kStreams);
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

TEST_F(SessionPairTest, CloseEndsWaitingCallsOnBothSides) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  auto s = Accept(*server_);
  ASSERT_TRUE(s);

  // Both results start out as successes, so the failures checked below must come from the calls
  // themselves.
  base::Result<size_t> read_result = 0;
  base::Result<std::shared_ptr<Stream>> accept_result = nullptr;
  std::thread reader([&] {
    char buf[16];
    // Neither this read nor the Accept below has a deadline, so closing the session is what has to
    // release them.
    read_result = s->Read(buf);
  });
  std::thread acceptor([&] { accept_result = server_->Accept(base::Context::Background()); });
  // Gives both threads time to be waiting inside their calls before the client closes.
  std::this_thread::sleep_for(50ms);

  ASSERT_FALSE(client_->Close());
  reader.join();
  acceptor.join();
  ASSERT_FALSE(read_result);
  EXPECT_TRUE(base::Is(read_result.error(), SessionShutdown()));
  ASSERT_FALSE(accept_result);
  EXPECT_TRUE(base::Is(accept_result.error(), SessionShutdown()));
  EXPECT_TRUE(Eventually([&] { return server_->Done().Done(); }));
  EXPECT_TRUE(server_->IsClosed());

  // The closing side is done as soon as Close returns and needs no polling, unlike the server,
  // which first has to notice the hang-up.
  EXPECT_TRUE(client_->Done().Done());
  EXPECT_TRUE(base::Is(client_->Done().Cause(), SessionShutdown()));
  auto w = c->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), SessionShutdown()));
  auto o = client_->Open(Bounded());
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::Is(o.error(), SessionShutdown()));
  // The peer hanging up is the ordinary end, not a diagnostic.
  EXPECT_TRUE(server_log_.Lines().empty()) << server_log_.Lines().front();
}

TEST_F(SessionPairTest, AcceptHonoursContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  // No stream is ever opened, so the cancellation is what ends this wait. The session itself stays
  // open.
  auto r = server_->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
}

TEST_F(SessionPairTest, CloseDiscardsLateDataAndKeepsPeerWriting) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  auto s = Accept(*server_);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Close());
  char buf[4];
  // After a full Close the own side fails with StreamClosed instead of reporting a normal end of
  // stream.
  auto r = s->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), StreamClosed()));

  // The closed side drops what arrives but hands the window back, so even
  // far more than one window gets through.
  ASSERT_TRUE(c->Write(Bounded(), Pattern(3 * kInitialStreamWindow, 5)));
  // Close on the server side also ended its sending direction, so the client reads a clean end
  // with no data.
  auto eof = ReadAll(*c);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "");
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

TEST_F(SessionPairTest, DroppingStreamHandleClosesIt) {
  auto c = Open(*client_);
  ASSERT_TRUE(c);
  auto s = Accept(*server_);
  ASSERT_TRUE(s);
  // Gives up the test's handle without calling Close. The peer must still see an ordinary end of
  // stream, not a reset.
  s.reset();
  auto eof = ReadAll(*c);
  ASSERT_TRUE(eof) << eof.error().Message();
  EXPECT_EQ(*eof, "");
  c.reset();
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

TEST(SessionConfigTest, RejectsInvalidSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"zero backlog", [](Config& c) { c.accept_backlog = 0; }},
      {"zero keep-alive interval", [](Config& c) { c.keep_alive_interval = 0s; }},
      {"zero write timeout", [](Config& c) { c.connection_write_timeout = 0s; }},
      {"window below initial", [](Config& c) { c.max_stream_window_size = 1024; }},
  };
  // The defaults must pass, otherwise the cases below could fail for a reason other than the one
  // field they change.
  EXPECT_FALSE(VerifyConfig(Config{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    EXPECT_TRUE(VerifyConfig(config));
    auto [a, b] = SocketPair();
    // Here false means that no session was made. The descriptor a went into the UniqueFd, so b is
    // the one left to close by hand.
    EXPECT_FALSE(Session::Server(base::UniqueFd(a), config));
    ::close(b);
  }
  // The interval is checked only while keep-alive is on, so the zero rejected above is accepted
  // here.
  Config no_keepalive;
  no_keepalive.enable_keep_alive = false;
  no_keepalive.keep_alive_interval = 0s;
  EXPECT_FALSE(VerifyConfig(no_keepalive));
}

// A session that cannot start its tasks is no session: its construction
// fails with the reason and the connection is closed, so the peer sees the
// end rather than a session that never answers.
TEST(SessionStartTest, TasksThatCannotStartFailTheConstruction) {
  auto [a, b] = SocketPair();
  // Makes one thread start fail. The setting is put back to 0 right after the construction, so
  // that it cannot reach threads started later.
  base::FailNextThreadStartsForTesting(1);
  auto server = Session::Server(base::UniqueFd(a));
  base::FailNextThreadStartsForTesting(0);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().Message().find("cannot start a thread"), std::string::npos)
      << server.error().Message();
  char c;
  // A read of 0 bytes is the end of the connection. It shows that the failed construction closed
  // its descriptor; had it stayed open, this read would block.
  EXPECT_EQ(::read(b, &c, 1), 0);
  ::close(b);
}

}  // namespace
}  // namespace platform::yamux
