// The outbound transport with a dialer of its own: connections go where the
// dialer takes them, names are left to the dialer, and dial errors stay
// reachable through the request's error.
#include "platform/http/transport/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/thread.h"
#include "testing/loopback_listener.h"

namespace platform::http::transport {
namespace {

using namespace std::chrono_literals;

// Answers one HTTP request on 127.0.0.1 and keeps what it was sent.
class OneShotHTTPServer {
 public:
  OneShotHTTPServer() {
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotHTTPServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string request;

 private:
  void Serve() {
    int c = listener_.Accept();
    char buf[4096];
    size_t body_len = 0;
    for (;;) {
      size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos) {
        if (size_t cl = request.find("Content-Length: "); cl != std::string::npos && cl < head) {
          body_len = std::stoul(request.substr(cl + 16));
        }
        if (request.size() >= head + 4 + body_len) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Reply: a\r\nX-Reply: b\r\n"
        "Connection: close\r\n\r\nhello";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  testing_support::LoopbackListener listener_;
  std::thread thread_;
};

// Sends every dial to one fixed address, remembering what it was asked for.
class RedirectingDialer : public ContextDialer {
 public:
  explicit RedirectingDialer(std::string to) : to_(std::move(to)) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override {
    asked = std::string(network) + " " + std::string(address);
    if (to_.empty()) return base::Fail(dial_error);
    return TCPDialer().DialContext(ctx, network, to_);
  }
  std::string asked;
  base::Error dial_error = base::Error::New("dial refused by test");

 private:
  std::string to_;
};

TEST(TransportTest, ConnectsThroughTheDialer) {
  OneShotHTTPServer server;
  auto dialer = std::make_shared<RedirectingDialer>("127.0.0.1:" + std::to_string(server.port()));
  Transport transport;
  transport.SetDialContext(dialer);
  OutboundRequest req{.method = "POST", .url = "http://service.invalid:8443/path?q=1"};
  req.header.Add("x-custom", "v1");
  req.body = "payload";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto resp = transport.RoundTrip(ctx, req);
  cancel();
  server.Join();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // The name never had to resolve here: the dialer got it as it was.
  EXPECT_EQ(dialer->asked, "tcp service.invalid:8443");
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->body, "hello");
  ASSERT_NE(resp->header.Values("X-Reply"), nullptr);
  EXPECT_EQ(*resp->header.Values("X-Reply"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(server.request.starts_with("POST /path?q=1 HTTP/1.1\r\n")) << server.request;
  EXPECT_NE(server.request.find("Host: service.invalid:8443\r\n"), std::string::npos);
  EXPECT_NE(server.request.find("X-Custom: v1\r\n"), std::string::npos);
  EXPECT_TRUE(server.request.ends_with("\r\n\r\npayload")) << server.request;
}

TEST(TransportTest, DialErrorsStayReachable) {
  auto dialer = std::make_shared<RedirectingDialer>("");
  Transport transport;
  transport.SetDialContext(dialer);
  auto resp = transport.RoundTrip(base::Context::Background(), {.url = "https://x.invalid/a"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "GET \"https://x.invalid/a\": dial refused by test");
  EXPECT_TRUE(base::Is(resp.error(), dialer->dial_error));
  EXPECT_EQ(dialer->asked, "tcp x.invalid:443");
}

// A relay that cannot start its thread fails the dial with the reason, and
// the request with it; nothing is left waiting on either side.
TEST(TransportTest, ARelayThatCannotStartFailsTheDial) {
  OneShotHTTPServer server;
  auto dialer = std::make_shared<RedirectingDialer>("127.0.0.1:" + std::to_string(server.port()));
  Transport transport;
  transport.SetDialContext(dialer);
  base::FailNextThreadStartsForTesting(1);
  auto resp = transport.RoundTrip(base::Context::Background(), {.url = "http://x.invalid/a"});
  base::FailNextThreadStartsForTesting(0);
  server.Join();  // the dialed connection was closed
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("cannot start a thread"), std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(server.request.empty()) << server.request;
}

TEST(TransportTest, CancelledContext) {
  Transport transport;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto resp = transport.RoundTrip(ctx, {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled()));
}

TEST(TransportTest, OnlyTheDefaultIsShared) {
  Transport own;
  EXPECT_FALSE(own.IsShared());
  EXPECT_TRUE(DefaultTransport().IsShared());
}

}  // namespace
}  // namespace platform::http::transport
