// A plugin child process started the way the host starts one: the current
// environment plus the handshake variables, one announcement line read from
// the child's standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace plugin_host {

// The fields of the announcement line.
struct Announcement {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;  // base64 DER without padding; empty without TLS
  bool multiplex = false;   // the seventh field, "true"
};

// Parses one line (without its newline).
base::Result<Announcement> ParseAnnouncement(std::string_view line);

struct StartOptions {
  std::string binary;
  // "KEY=VALUE" entries added after the handshake variables (later wins).
  std::vector<std::string> env;
  bool quiet = false;  // the child's standard error goes to /dev/null
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

class PluginProcess {
 public:
  // Spawns the child and waits for its announcement line.
  static base::Result<std::unique_ptr<PluginProcess>> Start(const StartOptions& options);

  // Kills the child if it is still running.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  const Announcement& announcement() const { return announcement_; }
  // The line as read, without its newline.
  const std::string& line() const { return line_; }

  // Waits for the child to end; kills it when it has not ended within
  // `timeout`. Returns the raw wait status.
  base::Result<int> Wait(std::chrono::milliseconds timeout);

 private:
  PluginProcess() = default;
  pid_t pid_ = -1;
  base::UniqueFd stdout_fd_;
  std::optional<int> status_;
  Announcement announcement_;
  std::string line_;
};

// "exited with status 0", "killed by signal 9", ...
std::string DescribeWaitStatus(int status);

}  // namespace plugin_host
