#include "platform/yamux/pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/thread.h"
#include "platform/yamux/errors.h"
#include "platform/yamux/session.h"
#include "test_util.h"

namespace platform::yamux {
namespace {

using namespace platform::yamux::testing;

std::string ReadFdToEnd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The server side bridges its accepted stream to one end of a socketpair,
// the way a local server is fed; the test plays that local server on the
// other end.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = SocketPair();
    server_ = std::move(*Session::Server(base::UniqueFd(a)));
    client_ = std::move(*Session::Client(base::UniqueFd(b)));
    auto c = client_->Open(Bounded());
    ASSERT_TRUE(c);
    client_stream_ = *c;
    auto s = server_->Accept(Bounded());
    ASSERT_TRUE(s);
    server_stream_ = *s;
    std::tie(pump_fd_, local_fd_) = SocketPair();
    pump_ = std::thread([this] { pump_result_ = Pump(*server_stream_, pump_fd_); });
  }
  void TearDown() override {
    if (pump_.joinable()) pump_.join();
    ::close(pump_fd_);
    ::close(local_fd_);
  }
  base::Error FinishPump() {
    pump_.join();
    return pump_result_;
  }

  std::unique_ptr<Session> server_, client_;
  std::shared_ptr<Stream> client_stream_, server_stream_;
  int pump_fd_ = -1, local_fd_ = -1;
  std::thread pump_;
  base::Error pump_result_;
};

TEST_F(PumpTest, EchoesLargePayloadAndPassesHalfCloses) {
  // Local side: echo everything, then close its direction.
  std::thread local([&] {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(local_fd_, buf, sizeof buf);
      if (n <= 0) break;
      if (!WriteFd(local_fd_, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(local_fd_, SHUT_WR);
  });
  const std::string payload = Pattern(3 << 20, 11);
  std::thread writer([&] {
    EXPECT_TRUE(client_stream_->Write(Bounded(), payload));
    EXPECT_FALSE(client_stream_->CloseWrite());
  });
  auto got = ReadAll(*client_stream_);
  writer.join();
  local.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == payload) << got->size();
  EXPECT_FALSE(FinishPump());
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

TEST_F(PumpTest, LocalSideAnswersAfterPeerFinished) {
  ASSERT_TRUE(client_stream_->Write("question"));
  ASSERT_FALSE(client_stream_->CloseWrite());
  // The peer's FIN reaches the local side as end of file...
  EXPECT_EQ(ReadFdToEnd(local_fd_), "question");
  // ...and the local side can still answer.
  ASSERT_TRUE(WriteFd(local_fd_, "answer"));
  ::shutdown(local_fd_, SHUT_WR);
  auto got = ReadAll(*client_stream_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "answer");
  EXPECT_FALSE(FinishPump());
}

TEST_F(PumpTest, PeerResetAbortsLocalSide) {
  ASSERT_TRUE(client_stream_->Write("partial"));
  ASSERT_FALSE(client_stream_->Reset());
  // The local side sees its connection end (whatever arrived before).
  const std::string seen = ReadFdToEnd(local_fd_);
  EXPECT_TRUE(seen.empty() || seen == "partial") << seen;
  auto err = FinishPump();
  EXPECT_TRUE(base::Is(err, StreamReset())) << err.Message();
}

TEST_F(PumpTest, LocalSideGoneResetsStream) {
  ::shutdown(local_fd_, SHUT_RDWR);
  // The local end of file arrives as the peer's end of stream...
  auto eof = ReadAll(*client_stream_);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "");
  // ...and data the local side can no longer take aborts the stream.
  base::Error write_err;
  ASSERT_TRUE(Eventually([&] {
    auto w = client_stream_->Write(Bounded(), "data");
    if (!w) write_err = w.error();
    return !w.has_value();
  }));
  EXPECT_TRUE(base::Is(write_err, StreamReset())) << write_err.Message();
  EXPECT_TRUE(FinishPump());
}

// A pump that cannot start its second task carries nothing: it fails with
// the reason, the peer's stream is reset and the local side sees its end.
TEST(PumpStartTest, ATaskThatCannotStartEndsBothSides) {
  auto [a, b] = SocketPair();
  auto server = Session::Server(base::UniqueFd(a));
  auto client = Session::Client(base::UniqueFd(b));
  ASSERT_TRUE(server && client);
  auto opened = (*client)->Open(Bounded());
  ASSERT_TRUE(opened);
  auto accepted = (*server)->Accept(Bounded());
  ASSERT_TRUE(accepted);
  auto [pump_fd, local_fd] = SocketPair();
  base::FailNextThreadStartsForTesting(1);
  auto pumped = std::async(std::launch::async, [&] { return Pump(**accepted, pump_fd); });
  if (pumped.wait_for(10s) != std::future_status::ready) {
    (void)(*opened)->Reset();  // frees the pump, which was not refused
    FAIL() << "the pump ran";
  }
  base::FailNextThreadStartsForTesting(0);
  base::Error err = pumped.get();
  EXPECT_NE(err.Message().find("cannot start a thread"), std::string::npos) << err.Message();
  auto read = ReadAll(**opened);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), StreamReset())) << read.error().Message();
  EXPECT_EQ(ReadFdToEnd(local_fd), "");
  ::close(pump_fd);
  ::close(local_fd);
}

// An event-driven server never reads a blocking descriptor it was handed;
// Pump itself needs blocking I/O.
TEST(BridgeSocketPairTest, ServerEndIsNonBlockingPumpEndIsNot) {
  auto fds = NewBridgeSocketPair();
  ASSERT_TRUE(fds) << fds.error().Message();
  EXPECT_TRUE(fcntl(fds->server_fd.Get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(fcntl(fds->pump_fd.Get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fds->server_fd.Get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fds->pump_fd.Get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(WriteFd(fds->pump_fd.Get(), "ping"));
  char buf[8];
  EXPECT_EQ(::read(fds->server_fd.Get(), buf, sizeof buf), 4);
}

}  // namespace
}  // namespace platform::yamux
