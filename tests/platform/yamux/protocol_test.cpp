// Drives a server session with hand-made frames to check what it puts on
// the wire and how it treats a peer that breaks the protocol.
#include <gtest/gtest.h>

#include <thread>

#include "platform/yamux/errors.h"
#include "platform/yamux/session.h"
#include "test_util.h"

namespace platform::yamux {
namespace {

using namespace platform::yamux::testing;

class RawClientTest : public ::testing::Test {
 protected:
  // Replaces session_ and peer_ with a fresh connected pair, so a test may call it again after
  // SetUp has. Any log function in the given config is overwritten with the fixture's own.
  void Start(Config config = {}) {
    config.log = log_.Func();
    auto [a, b] = SocketPair();
    auto session = Session::Server(base::UniqueFd(a), config);
    ASSERT_TRUE(session);
    session_ = std::move(*session);
    peer_ = std::make_unique<RawPeer>(b);
  }
  void SetUp() override { Start(); }

  // Declared before session_ and so destroyed after it, since the session is given a function
  // obtained from this sink.
  LogSink log_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(RawClientTest, ProtocolViolationsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string raw;  // sent after the frames
    const base::Error& want;
  };
  // Opens a stream with a window update of delta 0, which grants no credit beyond the initial
  // window.
  const auto syn = [](uint32_t id) {
    return Frame{StreamHeader(FrameType::kWindowUpdate, kFlagSYN, id, 0), ""};
  };
  // Raw rows pass the length 12 explicitly because the bytes contain zeros. In the last row nobody
  // reads the stream, so no credit returns: 1000 bytes plus the window less 999 make one byte too
  // many, although neither frame alone exceeds the window.
  const Case cases[] = {
      {"unknown version",
       {},
       std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       InvalidVersion()},
      {"unknown frame type",
       {},
       std::string("\x00\x07\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       InvalidMsgType()},
      {"client opens an even stream", {syn(2)}, "", InvalidStreamID()},
      {"stream frame on the session ID",
       {Frame{StreamHeader(FrameType::kData, 0, 0, 3), "abc"}},
       "",
       InvalidStreamID()},
      {"stream opened twice", {syn(1), syn(1)}, "", DuplicateStream()},
      {"data beyond the window",
       {syn(1), Frame{StreamHeader(FrameType::kData, 0, 1, kInitialStreamWindow + 1),
                      std::string(kInitialStreamWindow + 1, 'x')}},
       "",
       RecvWindowExceeded()},
      {"data beyond what is left of the window",
       {syn(1), Frame{StreamHeader(FrameType::kData, 0, 1, 1000), std::string(1000, 'x')},
        Frame{StreamHeader(FrameType::kData, 0, 1, kInitialStreamWindow - 999),
              std::string(kInitialStreamWindow - 999, 'y')}},
       "",
       RecvWindowExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A violation ends the session, so each row needs a new one.
    Start();
    // The session may cut the connection while a large body is still being
    // sent, so send from a task of its own.
    std::thread sender([&] {
      for (const auto& f : c.frames) {
        const auto head = EncodeHeader(f.header);
        std::string bytes(head.data(), head.size());
        bytes += f.body;
        (void)::send(peer_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (!c.raw.empty()) (void)::send(peer_->fd(), c.raw.data(), c.raw.size(), MSG_NOSIGNAL);
    });
    std::optional<Frame> f;
    // Skips whatever else the session sends first. The loop also stops when no further frame
    // comes, leaving f empty for the assertion below.
    do {
      f = peer_->RecvSkippingPings();
    } while (f && f->header.type != FrameType::kGoAway);
    // Joined before the next assertion, because a failing ASSERT returns from the test and
    // destroying a joinable thread terminates the process.
    sender.join();
    ASSERT_TRUE(f) << "no go-away";
    // A go-away frame carries its reason in the length field and belongs to the session, hence
    // stream ID 0.
    EXPECT_EQ(f->header.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    EXPECT_EQ(f->header.stream_id, 0u);
    // The peer can see the go-away before the session has finished ending, so the cause is read
    // only once Done reports it.
    ASSERT_TRUE(Eventually([&] { return session_->Done().Done(); }));
    EXPECT_TRUE(base::Is(session_->Done().Cause(), c.want)) << session_->Done().Cause().Message();
    EXPECT_FALSE(log_.Lines().empty());
    EXPECT_TRUE(peer_->AtEOF());
  }
}

TEST_F(RawClientTest, PingIsAnsweredWithSameValue) {
  peer_->Send(Header{.type = FrameType::kPing, .flags = kFlagSYN, .length = 0xfeedf00d});
  // Uses plain Recv because the frame under test is itself a ping.
  auto f = peer_->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, (Header{.type = FrameType::kPing, .flags = kFlagACK, .length = 0xfeedf00d}));
}

TEST_F(RawClientTest, DataForUnknownStreamIsSkipped) {
  peer_->Send(StreamHeader(FrameType::kData, 0, 9, 5), "stale");
  peer_->Send(StreamHeader(FrameType::kWindowUpdate, 0, 11, 100));
  peer_->Send(Header{.type = FrameType::kPing, .flags = kFlagSYN, .length = 7});
  // The ping answer being first shows that neither stale frame drew a reply. It also shows that
  // the 5 body bytes were consumed: left in place, the 's' of "stale" would be read as a version
  // byte and end the session.
  auto f = peer_->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.type, FrameType::kPing);
  EXPECT_EQ(f->header.length, 7u);
  EXPECT_FALSE(session_->IsClosed());
}

// Accepting acknowledges with the extra window; afterwards the reader grants
// credit only once at least half of the window has been consumed.
TEST(RawWindowTest, AcknowledgementAndWindowUpdates) {
  struct Case {
    const char* name;
    uint32_t max_window;
    uint32_t sent;
    uint32_t want_ack_delta;
    uint32_t want_update;  // 0: no update expected
  };
  // Half of 1 << 20 is 524288, so 300000 bytes bring no update while 600000 bring one for the full
  // amount read. The acknowledgement delta is the configured maximum less the initial window,
  // hence 0 when the two are equal.
  const Case cases[] = {
      {"below half the window", kInitialStreamWindow, kInitialStreamWindow / 2 - 1, 0, 0},
      {"half the window", kInitialStreamWindow, kInitialStreamWindow / 2, 0,
       kInitialStreamWindow / 2},
      {"whole window", kInitialStreamWindow, kInitialStreamWindow, 0, kInitialStreamWindow},
      {"larger window", 1 << 20, 300000, (1 << 20) - kInitialStreamWindow, 0},
      {"larger window past half", 1 << 20, 600000, (1 << 20) - kInitialStreamWindow, 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.max_stream_window_size = c.max_window;
    auto [a, b] = SocketPair();
    auto session = Session::Server(base::UniqueFd(a), config);
    ASSERT_TRUE(session);
    RawPeer peer(b);

    peer.Send(StreamHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
    auto s = (*session)->Accept(Bounded());
    ASSERT_TRUE(s);
    auto ack = peer.RecvSkippingPings();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header, StreamHeader(FrameType::kWindowUpdate, kFlagACK, 1, c.want_ack_delta));

    // The body may be larger than the socket buffers, so it is sent while the test reads.
    std::thread sender(
        [&] { peer.Send(StreamHeader(FrameType::kData, 0, 1, c.sent), std::string(c.sent, 'd')); });
    // Has room for the whole payload. Reading in small pieces could reach half the window early
    // and bring a smaller first update.
    std::string buf(c.sent, '\0');
    size_t got = 0;
    while (got < c.sent) {
      auto n = (*s)->Read(Bounded(), std::span<char>(buf).subspan(got));
      ASSERT_TRUE(n);
      got += *n;
    }
    // Wait for the data frame to be written in full before the ping goes out on the same socket;
    // otherwise their bytes could mix.
    sender.join();

    // A ping answer marks the end of what the session sent so far.
    peer.Send(Header{.type = FrameType::kPing, .flags = kFlagSYN, .length = 1});
    auto f = peer.RecvSkippingPings();
    ASSERT_TRUE(f);
    // An expected update must come before the ping answer. With want_update 0 the first frame has
    // to be the ping answer itself, so a stray update fails the type check below.
    if (c.want_update != 0) {
      EXPECT_EQ(f->header, StreamHeader(FrameType::kWindowUpdate, 0, 1, c.want_update));
      f = peer.RecvSkippingPings();
      ASSERT_TRUE(f);
    }
    EXPECT_EQ(f->header.type, FrameType::kPing) << f->header.String();
  }
}

TEST_F(RawClientTest, FinAndRstFromPeer) {
  // SYN may travel on a data frame, which opens the stream and delivers its first bytes at once.
  peer_->Send(StreamHeader(FrameType::kData, kFlagSYN, 1, 3), "abc");
  peer_->Send(StreamHeader(FrameType::kWindowUpdate, kFlagFIN, 1, 0));
  peer_->Send(StreamHeader(FrameType::kData, kFlagSYN, 3, 3), "xyz");
  peer_->Send(StreamHeader(FrameType::kWindowUpdate, kFlagRST, 3, 0));
  // The reset must have been handled before stream 3 is read; otherwise the
  // read may legitimately return the data that preceded it.
  auto before = peer_->Sync();
  ASSERT_TRUE(before);
  // Nothing has been accepted yet, so no acknowledgement has gone out, and the peer's FIN and RST
  // draw no reply.
  EXPECT_TRUE(before->empty());
  auto s1 = session_->Accept(Bounded());
  // Stream 3 is still handed out although it was reset while waiting. The reset shows on the read,
  // which fails instead of returning "xyz".
  auto s3 = session_->Accept(Bounded());
  ASSERT_TRUE(s1 && s3);
  auto got = ReadAll(**s1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc");
  char buf[8];
  auto r = (*s3)->Read(Bounded(), buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), StreamReset()));

  // Our side of stream 1 is still open: data, then our FIN.
  ASSERT_TRUE((*s1)->Write("ok"));
  // Close returns an error that tests true on failure, so ASSERT_FALSE means success; Write
  // returns a result that tests true on success.
  ASSERT_FALSE((*s1)->Close());
  std::vector<Header> headers;
  std::string data;
  while (headers.empty() || !(headers.back().flags & kFlagFIN)) {
    auto f = peer_->RecvSkippingPings();
    ASSERT_TRUE(f);
    // Frames for stream 3, such as its acknowledgement, can arrive in between and are not part of
    // this check.
    if (f->header.stream_id != 1) continue;
    headers.push_back(f->header);
    data += f->body;
  }
  EXPECT_EQ(data, "ok");
  EXPECT_EQ(headers.front().flags, kFlagACK);
  // Stream 1 is dropped once both sides have sent FIN. This is polled because the count may fall
  // slightly after the FIN is seen.
  EXPECT_TRUE(Eventually([&] { return session_->NumStreams() == 0; }));
}

TEST(RawBacklogTest, StreamsBeyondTheBacklogAreReset) {
  Config config;
  config.accept_backlog = 2;
  LogSink log;
  config.log = log.Func();
  auto [a, b] = SocketPair();
  auto session = Session::Server(base::UniqueFd(a), config);
  ASSERT_TRUE(session);
  RawPeer peer(b);
  // Clients use odd IDs. Streams 1 and 3 fill the backlog of 2 and get no answer until accepted,
  // so the first frame back is the reset of stream 5.
  for (uint32_t id : {1u, 3u, 5u}) {
    peer.Send(StreamHeader(FrameType::kWindowUpdate, kFlagSYN, id, 0));
  }
  auto f = peer.RecvSkippingPings();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, StreamHeader(FrameType::kWindowUpdate, kFlagRST, 5, 0));
  EXPECT_EQ((*session)->NumStreams(), 2u);
  EXPECT_TRUE(log.Contains("backlog exceeded"));
  // Accepting frees room for the next one.
  ASSERT_TRUE((*session)->Accept(Bounded()));
  peer.Send(StreamHeader(FrameType::kWindowUpdate, kFlagSYN, 7, 0));
  // Stream 1 was accepted above, so this takes stream 3. The next one must be 7, as the refused
  // stream 5 never joined the queue.
  ASSERT_TRUE((*session)->Accept(Bounded()));
  auto s7 = (*session)->Accept(Bounded());
  ASSERT_TRUE(s7);
  EXPECT_EQ((*s7)->StreamID(), 7u);
}

TEST_F(RawClientTest, AfterGoAwayNewStreamsAreReset) {
  ASSERT_FALSE(session_->GoAway());
  auto f = peer_->RecvSkippingPings();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, (Header{.type = FrameType::kGoAway, .length = 0}));
  // A late SYN is refused with a reset of that stream alone; the session itself stays open after
  // its own go-away.
  peer_->Send(StreamHeader(FrameType::kData, kFlagSYN, 1, 4), "data");
  f = peer_->RecvSkippingPings();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, StreamHeader(FrameType::kWindowUpdate, kFlagRST, 1, 0));
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST(RawGoAwayTest, PeerGoAwayCodes) {
  struct Case {
    const char* name;
    uint32_t code;
    // Points at an object the error function returns by reference, so null can mark the row where
    // the session survives.
    const base::Error* ends_with;  // null: the session goes on
  };
  const Case cases[] = {
      {"normal", 0, nullptr},
      {"protocol error", 1, &RemoteProtocolError()},
      {"internal error", 2, &RemoteInternalError()},
      {"unknown code", 9, &InvalidMsgType()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    auto session = Session::Server(base::UniqueFd(a));
    ASSERT_TRUE(session);
    RawPeer peer(b);
    peer.Send(Header{.type = FrameType::kGoAway, .length = c.code});
    if (c.ends_with == nullptr) {
      peer.Send(Header{.type = FrameType::kPing, .flags = kFlagSYN, .length = 1});
      // The ping answer proves that the go-away sent before it has been handled; without this
      // wait, Open could still succeed.
      ASSERT_TRUE(peer.RecvSkippingPings());
      auto o = (*session)->Open(Bounded());
      ASSERT_FALSE(o);
      EXPECT_TRUE(base::Is(o.error(), RemoteGoAway()));
      EXPECT_FALSE((*session)->IsClosed());
    } else {
      ASSERT_TRUE(Eventually([&] { return (*session)->Done().Done(); }));
      EXPECT_TRUE(base::Is((*session)->Done().Cause(), *c.ends_with));
    }
  }
}

TEST(RawTimerTest, KeepAlivePingsAndTimesOutWithoutAnswer) {
  Config config;
  config.keep_alive_interval = 30ms;
  config.connection_write_timeout = 200ms;
  LogSink log;
  config.log = log.Func();
  auto [a, b] = SocketPair();
  auto session = Session::Server(base::UniqueFd(a), config);
  ASSERT_TRUE(session);
  RawPeer peer(b);
  // Each answer must repeat the value from the ping's length field. Plain Recv is used because
  // these pings are what the test looks at.
  for (int i = 0; i < 3; ++i) {
    auto f = peer.Recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->header.type, FrameType::kPing);
    EXPECT_EQ(f->header.flags, kFlagSYN);
    peer.Send(Header{.type = FrameType::kPing, .flags = kFlagACK, .length = f->header.length});
  }
  EXPECT_FALSE((*session)->IsClosed());
  // Stop answering.
  ASSERT_TRUE(Eventually([&] { return (*session)->Done().Done(); }));
  EXPECT_TRUE(base::Is((*session)->Done().Cause(), KeepAliveTimeout()));
  EXPECT_TRUE(log.Contains("keepalive failed"));
}

TEST(RawTimerTest, UnacknowledgedOpenEndsSession) {
  Config config;
  config.stream_open_timeout = 100ms;
  auto [a, b] = SocketPair();
  auto session = Session::Server(base::UniqueFd(a), config);
  ASSERT_TRUE(session);
  RawPeer peer(b);
  auto s = (*session)->Open(Bounded());
  // Open succeeds without waiting for the peer's acknowledgement; the timeout later falls on the
  // whole session, not on this call.
  ASSERT_TRUE(s);
  auto f = peer.RecvSkippingPings();
  ASSERT_TRUE(f);
  // Streams opened by a server have even IDs, starting at 2.
  EXPECT_EQ(f->header, StreamHeader(FrameType::kWindowUpdate, kFlagSYN, 2, 0));
  ASSERT_TRUE(Eventually([&] { return (*session)->Done().Done(); }));
  EXPECT_TRUE(base::Is((*session)->Done().Cause(), StreamOpenTimeout()));
}

TEST(RawTimerTest, AcknowledgedOpenSurvivesOpenTimeout) {
  Config config;
  config.stream_open_timeout = 50ms;
  auto [a, b] = SocketPair();
  auto session = Session::Server(base::UniqueFd(a), config);
  ASSERT_TRUE(session);
  RawPeer peer(b);
  auto s = (*session)->Open(Bounded());
  ASSERT_TRUE(s);
  ASSERT_TRUE(peer.RecvSkippingPings());
  peer.Send(StreamHeader(FrameType::kWindowUpdate, kFlagACK, 2, 0));
  // Three times the open timeout, so a timer the acknowledgement had not stopped would have fired
  // by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE((*session)->IsClosed());
}

TEST(RawTimerTest, StreamNotClosedByPeerIsResetAfterCloseTimeout) {
  Config config;
  config.stream_close_timeout = 100ms;
  auto [a, b] = SocketPair();
  auto session = Session::Server(base::UniqueFd(a), config);
  ASSERT_TRUE(session);
  RawPeer peer(b);
  peer.Send(StreamHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
  auto s = (*session)->Accept(Bounded());
  ASSERT_TRUE(s);
  // Sends our FIN. The peer never sends its own, so the stream stays half closed until the close
  // timeout.
  ASSERT_FALSE((*s)->Close());
  std::vector<uint16_t> flags;
  while (flags.empty() || flags.back() != kFlagRST) {
    auto f = peer.RecvSkippingPings();
    ASSERT_TRUE(f);
    flags.push_back(f->header.flags);
  }
  // In order: the acknowledgement from Accept, the FIN from Close and the reset from the timeout.
  // Unlike an open timeout, this costs only the stream, not the session.
  EXPECT_EQ(flags, (std::vector<uint16_t>{kFlagACK, kFlagFIN, kFlagRST}));
  EXPECT_EQ((*session)->NumStreams(), 0u);
  EXPECT_FALSE((*session)->IsClosed());
}

TEST(RawTimerTest, WriteThatCannotCompleteEndsSession) {
  Config config;
  config.connection_write_timeout = 200ms;
  // With keepalive on, the silent peer could end the session with a keepalive timeout instead of
  // the write timeout expected here.
  config.enable_keep_alive = false;
  auto [a, b] = SocketPair();
  // Small buffers keep the kernel from absorbing a full window of data. They are set before the
  // session takes over descriptor a and starts using it.
  int small = 4096;
  setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto session = Session::Server(base::UniqueFd(a), config);
  ASSERT_TRUE(session);
  RawPeer peer(b);  // never reads
  peer.Send(StreamHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
  auto s = (*session)->Accept(Bounded());
  ASSERT_TRUE(s);
  // Exactly the credit the peer has granted, so flow control does not hold the write back; it is
  // the full socket that blocks it.
  auto w = (*s)->Write(Bounded(), Pattern(kInitialStreamWindow, 9));
  ASSERT_FALSE(w);
  // The writer may meet its own timeout or find the session already shut down by it, so both
  // errors are accepted. The session's cause is checked strictly below.
  EXPECT_TRUE(base::Is(w.error(), ConnectionWriteTimeout()) ||
              base::Is(w.error(), SessionShutdown()))
      << w.error().Message();
  ASSERT_TRUE(Eventually([&] { return (*session)->Done().Done(); }));
  EXPECT_TRUE(base::Is((*session)->Done().Cause(), ConnectionWriteTimeout()))
      << (*session)->Done().Cause().Message();
}

}  // namespace
}  // namespace platform::yamux
