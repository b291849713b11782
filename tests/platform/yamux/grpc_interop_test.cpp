// gRPC over yamux, end to end: a Go client from independent implementations
// of both protocols opens gRPC connections on yamux streams; our server
// session hands each accepted stream, through Pump and a socketpair, to a
// gRPC server as one connection.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "go_peer.h"
#include "platform/yamux/errors.h"
#include "platform/yamux/pump.h"
#include "platform/yamux/session.h"
#include "test_util.h"

namespace platform::yamux {
namespace {

using namespace platform::yamux::testing;

class GrpcOverYamuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = BuildGoProgram(YAMUX_GO, YAMUX_GO_HEALTH_CLIENT_SOURCE, YAMUX_GO_BUILD_DIR,
                            "health_client");
  }
  void SetUp() override { ASSERT_EQ(build_.status, 0) << "go build failed:\n" << build_.log; }

  static inline GoBuild build_;
  GoPeer peer_;
};

TEST_F(GrpcOverYamuxTest, HealthChecksOnSeveralStreams) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // A server needs some service of its own; this one answers Unimplemented.
  grpc::CallbackGenericService generic;
  builder.RegisterCallbackGenericService(&generic);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  ASSERT_TRUE(peer_.Spawn(build_.binary, {"-services", ",plugin", "-conns", "3"}));
  const int conn = peer_.AcceptConnection();
  ASSERT_GE(conn, 0) << "client did not connect:\n" << peer_.Stderr();
  auto session = Session::Server(base::UniqueFd(conn));
  ASSERT_TRUE(session);

  std::mutex mu;
  std::vector<std::thread> bridges;
  std::thread acceptor([&] {
    for (;;) {
      auto stream = (*session)->Accept(base::Context::Background());
      if (!stream) return;
      auto fds = NewBridgeSocketPair();
      ASSERT_TRUE(fds) << fds.error().Message();
      // The gRPC server owns its end from here on.
      grpc::AddInsecureChannelFromFd(server.get(), fds->server_fd.Release());
      std::lock_guard lock(mu);
      bridges.emplace_back([&, s = *stream, fd = std::move(fds->pump_fd)] {
        // Connections end either way: closed by the client or cut with the
        // session; neither is a failure here.
        (void)Pump(*s, fd.Get());
      });
    }
  });

  const int status = peer_.Wait(120s);
  EXPECT_EQ(status, 0) << peer_.Stdout() << peer_.Stderr();
  EXPECT_EQ(peer_.Stdout(),
            "=SERVING\nplugin=SERVING\n"
            "=SERVING\nplugin=SERVING\n"
            "=SERVING\nplugin=SERVING\n");

  (void)(*session)->Close();
  acceptor.join();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  std::lock_guard lock(mu);
  for (auto& t : bridges) t.join();
  EXPECT_EQ(bridges.size(), 3u);
}

}  // namespace
}  // namespace platform::yamux
