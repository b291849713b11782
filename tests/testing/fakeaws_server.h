// Runs the fake AWS server (tests/fakeaws) as a child process for the length
// of a test: starts it on a free port with a scenario and a request log, and
// stops it again.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FakeAwsServer {
 public:
  // `source_dir` is the repository root; `scenario` a scenario file.
  FakeAwsServer(const std::string& source_dir, const std::string& scenario) {
    char tmpl[] = "/tmp/fakeaws-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_file_ = dir_ + "/port";
    log_file_ = dir_ + "/requests.jsonl";
    std::string server = source_dir + "/tests/fakeaws/server.py";
    pid_ = fork();
    if (pid_ == 0) {
      // The server goes when the test process goes, even after a crash.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execl("/usr/bin/python3", "python3", server.c_str(), "--scenario", scenario.c_str(), "--port",
            "0", "--port-file", port_file_.c_str(), "--log", log_file_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file_);
      int port = 0;
      if (in >> port && port > 0) {
        url_ = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~FakeAwsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FakeAwsServer(const FakeAwsServer&) = delete;
  FakeAwsServer& operator=(const FakeAwsServer&) = delete;

  pid_t pid() const { return pid_; }

  // Empty when the server did not come up.
  const std::string& url() const { return url_; }

  // The request log so far, one JSON object per line.
  std::vector<std::string> RequestLines() const {
    std::ifstream in(log_file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  void ClearLog() const { std::ofstream(log_file_, std::ios::trunc); }

 private:
  std::string dir_, port_file_, log_file_, url_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
