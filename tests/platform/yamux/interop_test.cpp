// Interoperability with an independent yamux implementation: a Go client
// (built here from go/interop_client) against our server session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/yamux/pump.h"
#include "platform/yamux/session.h"
#include "test_util.h"

extern char** environ;

namespace platform::yamux {
namespace {

using namespace platform::yamux::testing;

constexpr int kClientStreams = 8;
constexpr int kClientPayload = 4 << 20;
constexpr int kServerStreams = 4;
constexpr int kServerPayload = 1 << 20;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GoInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string out = std::string(YAMUX_GO_BUILD_DIR);
    client_path_ = out + "/interop_client";
    // No module downloads: the library comes from the system's Go tree.
    const std::string cmd = "mkdir -p '" + out + "' && cd '" + out +
                            "' && env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= "
                            "GOCACHE='" +
                            out + "/cache' HOME='" + out + "' '" YAMUX_GO "' build -o '" +
                            client_path_ + "' '" YAMUX_GO_CLIENT_SOURCE "' > '" + out +
                            "/build.log' 2>&1";
    build_status_ = std::system(cmd.c_str());
    build_log_ = ReadFile(out + "/build.log");
  }

  void SetUp() override {
    ASSERT_EQ(build_status_, 0) << "go build failed:\n" << build_log_;
    char dir_template[] = "/tmp/yamux-interop-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    socket_path_ = dir_ + "/sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(listener_);
    unlink(socket_path_.c_str());
    unlink((dir_ + "/client.log").c_str());
    rmdir(dir_.c_str());
  }

  void SpawnClient() {
    const std::string streams = std::to_string(kClientStreams);
    const std::string size = std::to_string(kClientPayload);
    const std::string accept = std::to_string(kServerStreams);
    const std::string log = dir_ + "/client.log";
    std::vector<std::string> args = {client_path_, "-socket", socket_path_, "-streams", streams,
                                     "-size",      size,      "-accept",    accept};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, client_path_.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The client's exit status, or -1 when it did not end in time.
  int WaitClient(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  int AcceptConnection() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return -1;
    return accept(listener_, nullptr, nullptr);
  }

  static inline std::string client_path_;
  static inline int build_status_ = -1;
  static inline std::string build_log_;
  std::string dir_;
  std::string socket_path_;
  int listener_ = -1;
  pid_t pid_ = -1;
};

// Each stream the client opens is bridged to a socketpair whose far end
// echoes (the shape in which streams reach a local server); the streams the
// server opens are echoed by the client.
TEST_F(GoInteropTest, StreamsBothWaysWithWindowUpdates) {
  SpawnClient();
  const int conn = AcceptConnection();
  ASSERT_GE(conn, 0) << "client did not connect:\n" << ReadFile(dir_ + "/client.log");
  LogSink log;
  Config config;
  config.log = log.Func();
  auto session = Session::Server(conn, config);
  ASSERT_TRUE(session);

  std::atomic<int> pumped_ok{0};
  std::vector<std::thread> bridges;
  std::thread acceptor([&] {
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
      const std::string payload = Pattern(kServerPayload + i * 333, 50 + i);
      std::thread writer([&] {
        (void)(*s)->Write(Bounded(60s), payload);
        (void)(*s)->CloseWrite();
      });
      auto got = ReadAll(**s, Bounded(60s));
      writer.join();
      if (got && *got == payload) ++echoed_ok;
    });
  }

  const int status = WaitClient(120s);
  acceptor.join();
  for (auto& t : openers) t.join();
  for (auto& t : bridges) t.join();
  EXPECT_EQ(status, 0) << ReadFile(dir_ + "/client.log");
  EXPECT_EQ(pumped_ok.load(), kClientStreams);
  EXPECT_EQ(echoed_ok.load(), kServerStreams);
  // The client hanging up ends the session without complaint.
  EXPECT_TRUE(Eventually([&] { return (*session)->Done().Done(); }));
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

}  // namespace
}  // namespace platform::yamux
