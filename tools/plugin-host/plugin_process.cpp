/*
 * Spawns a plugin with its standard output on a pipe, reads the first line from it under a
 * deadline and parses that line into an Announcement. The process object exists before the spawn,
 * so every later error return drops it and its destructor kills and reaps the child. Wait and the
 * destructor share status_: once it is set the child has been reaped, and its pid must not be
 * signalled again.
 */
#include "plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace plugin_host {
namespace {

base::Error Errno(std::string_view what) {
  return base::Errorf("%s: %s", what, std::strerror(errno));
}

base::Result<int> ParseVersion(std::string_view s) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so the end pointer is checked as well:
  // "12x" parses 12 but is refused. A number too large for int fails through ec.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return base::Fail(base::Errorf("invalid version %q", s));
  }
  return v;
}

// The child's environment: ours, then the handshake variables, then the
// caller's extras; a later entry replaces an earlier one of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    // The key keeps its '=', so "PATH=" can't match an entry such as "PATHEXT=...".
    std::string key = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
    for (auto& e : env) {
      if (e.starts_with(key)) {
        e = entry;
        return;
      }
    }
    env.push_back(entry);
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  put("halvern_plugin_type=datasource");
  put("PLUGIN_PROTOCOL_VERSIONS=2");
  for (const auto& e : extra) put(e);
  return env;
}

}  // namespace

// Checks the shape first, then the values. "1|2|unix|/tmp/p.sock|grpc|MIIB|true" gives core
// version 1, app version 2 and multiplex set; without the last field multiplex stays false. The
// app version only has to be a number here, so callers must judge it themselves.
base::Result<Announcement> ParseAnnouncement(std::string_view line) {
  auto fields = base::Split(line, '|');
  if (fields.size() != 6 && fields.size() != 7) {
    return base::Fail(base::Errorf("announcement %q has %d fields, want 6 or 7", line,
                                   static_cast<int>(fields.size())));
  }
  Announcement a;
  auto core = ParseVersion(fields[0]);
  if (!core) return base::Fail(core.error());
  auto app = ParseVersion(fields[1]);
  if (!app) return base::Fail(app.error());
  a.core_version = *core;
  a.app_version = *app;
  a.network = fields[2];
  a.address = fields[3];
  a.protocol = fields[4];
  a.server_cert = fields[5];
  if (fields.size() == 7) {
    // A seventh field may only be "true"; even "false" is an error.
    if (fields[6] != "true") {
      return base::Fail(base::Errorf("unexpected multiplexing field %q", fields[6]));
    }
    a.multiplex = true;
  }
  if (a.core_version != 1) return base::Fail(base::Errorf("unsupported core version %d", *core));
  if (a.network != "unix") return base::Fail(base::Errorf("unsupported network %q", a.network));
  if (a.protocol != "grpc") return base::Fail(base::Errorf("unsupported protocol %q", a.protocol));
  return a;
}

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const StartOptions& options) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
  // descriptor 1 doesn't inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(Errno("pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers refer into the strings of env, so env must stay unchanged until posix_spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = options.binary;
  char* argv[] = {binary.data(), nullptr};

  auto p = std::unique_ptr<PluginProcess>(new PluginProcess);
  int rc = posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report end of file after the child
  // exits.
  close(out[1]);
  p->stdout_fd_.Reset(out[0]);
  // posix_spawn returns the error number instead of setting errno. Resetting pid_ keeps the
  // destructor from signalling a process that was never started.
  if (rc != 0) {
    p->pid_ = -1;
    return base::Fail(base::Errorf("starting %s: %s", binary, std::strerror(rc)));
  }

  // Read up to the first newline; the child writes nothing else there.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string line;
  // The deadline is fixed once and each poll gets only the time left, so a child that trickles out
  // bytes can't extend it. An interrupted poll or read just goes round again.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Fail(
          base::Errorf("no announcement within %d ms", static_cast<int>(options.timeout.count())));
    }
    pollfd pfd{.fd = p->stdout_fd_.Get(), .events = POLLIN};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return base::Fail(Errno("poll"));
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = read(p->stdout_fd_.Get(), buf, sizeof buf);
    if (got < 0 && errno != EINTR) return base::Fail(Errno("read"));
    if (got == 0) {
      // End of file usually means the child is exiting, so its status is collected for the
      // message; Wait kills it if it lingers for five seconds.
      auto status = p->Wait(std::chrono::seconds(5));
      return base::Fail(
          base::Errorf("plugin closed its standard output without an announcement (%s)",
                       status ? DescribeWaitStatus(*status) : status.error().Message()));
    }
    if (got > 0) line.append(buf, static_cast<size_t>(got));
  }
  p->line_ = line.substr(0, line.find('\n'));
  auto a = ParseAnnouncement(p->line_);
  if (!a) return base::Fail(a.error());
  p->announcement_ = *a;
  return p;
}

PluginProcess::~PluginProcess() {
  // A child that Wait has already reaped is skipped, since its pid may belong to another process
  // by now. The waitpid after the kill keeps a zombie from being left behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

base::Result<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    // Polled without blocking every 5 ms, and before the deadline check, so even a zero timeout
    // returns the status of a child that has already ended.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return st;
    }
    if (r < 0 && errno != EINTR) return base::Fail(Errno("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      // The status is kept although this call fails, so a later Wait returns it at once as a
      // success.
      status_ = st;
      return base::Fail(base::Errorf("plugin did not exit within %d ms; killed",
                                     static_cast<int>(timeout.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string DescribeWaitStatus(int status) {
  // The raw status packs its cause in bits: on Linux, exit code 3 arrives as 768 and is reported
  // as 3, while a raw 9 means killed by signal 9.
  if (WIFEXITED(status)) return base::Sprintf("exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Sprintf("killed by signal %d", WTERMSIG(status));
  return base::Sprintf("wait status %d", status);
}

}  // namespace plugin_host
