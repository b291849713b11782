// Helpers of the interoperability tests: building a Go program from the
// system's Go tree (GOPATH mode, no module downloads), running it as a child
// process that connects to a Unix socket we listen on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::yamux::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct GoBuild {
  int status = -1;
  std::string binary;
  std::string log;
};

// Builds `source` (one main package file) into `out_dir`/`name`. The build
// cache lives in out_dir, so later runs are quick.
inline GoBuild BuildGoProgram(const std::string& go, const std::string& source,
                              const std::string& out_dir, const std::string& name) {
  GoBuild b;
  b.binary = out_dir + "/" + name;
  const std::string log = out_dir + "/" + name + ".build.log";
  const std::string cmd = "mkdir -p '" + out_dir + "' && cd '" + out_dir +
                          "' && env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOCACHE='" +
                          out_dir + "/cache' HOME='" + out_dir + "' '" + go + "' build -o '" +
                          b.binary + "' '" + source + "' > '" + log + "' 2>&1";
  b.status = std::system(cmd.c_str());
  b.log = ReadFile(log);
  return b;
}

// A listening Unix socket in a fresh directory, and one child process that
// is told its path. Everything is removed again on destruction.
class GoPeer {
 public:
  GoPeer() {
    char dir_template[] = "/tmp/yamux-interop-XXXXXX";
    EXPECT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    socket_path_ = dir_ + "/sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
  }
  ~GoPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(listener_);
    unlink(socket_path_.c_str());
    unlink(stdout_path().c_str());
    unlink(stderr_path().c_str());
    rmdir(dir_.c_str());
  }
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  std::string stdout_path() const { return dir_ + "/stdout"; }
  std::string stderr_path() const { return dir_ + "/stderr"; }
  std::string Stdout() const { return ReadFile(stdout_path()); }
  std::string Stderr() const { return ReadFile(stderr_path()); }

  // Starts `binary` with "-socket <path>" followed by `args`.
  bool Spawn(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), {binary, "-socket", socket_path_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }

  // The connection the child made, or -1 after 30 s.
  int AcceptConnection() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return -1;
    return accept(listener_, nullptr, nullptr);
  }

  // The child's exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::string dir_;
  std::string socket_path_;
  int listener_ = -1;
  pid_t pid_ = -1;
};

}  // namespace platform::yamux::testing
