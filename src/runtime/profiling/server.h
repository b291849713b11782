// The HTTP server of the profiling endpoint: listens on ":" + port (all
// interfaces) and hands every request, whatever its method, to Endpoints.
// A small HTTP/1.1 server of its own: one thread per connection (at most
// kMaxConnections at once; a connection whose thread cannot start is
// answered 503), keep-alive, a request's head and body each read within a
// time set when it starts, bodies bounded and framed one way only (a request
// whose fields could frame it two ways is answered 400 and its connection
// ends), and a request's own connection watched so that a profile taken over
// a span ends when its client goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runtime/profiling/endpoints.h"

namespace runtime::profiling {

// The largest request body the server reads: room for a symbol lookup of a
// few thousand addresses.
inline constexpr size_t kMaxRequestBody = 64 * 1024;
// The largest request line plus headers.
inline constexpr size_t kMaxRequestHead = 16 * 1024;
// Connections served at once; more are closed as they come.
inline constexpr int kMaxConnections = 64;

// A refused connection is answered on the accepting thread, which drops what
// its client already sent (so that closing does not reset the connection
// before the answer is read) but never more than this, nor for longer: a
// client that sends without pause must not hold the thread.
inline constexpr size_t kRefusalDrainLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kRefusalDrainTime{10};

// Reads and drops what `fd` has received, without waiting for more: at most
// `limit` bytes and for at most `budget`. Returns the bytes dropped.
size_t DropReceived(int fd, size_t limit, std::chrono::steady_clock::duration budget);

class ProfilingServer {
 public:
  explicit ProfilingServer(std::unique_ptr<Endpoints> endpoints);
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // Binds ":" + port. The empty port lets the system pick one. Returns the
  // bound port, or the reason it could not bind, e.g.
  // "listen tcp :6060: bind: address already in use".
  base::Result<int> Listen(std::string_view port);
  // Serves until Stop; an error when serving failed. Every connection is
  // closed and its thread gone when it returns.
  base::Error Serve();
  // Makes Serve return; safe from any thread, also before Serve.
  void Stop();

 private:
  void ServeConnection(int fd);

  std::unique_ptr<Endpoints> endpoints_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;  // an eventfd: Stop writes to it
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  // Connections being served, by descriptor; each thread removes its own
  // and leaves its handle in finished_ to be joined.
  std::map<int, std::pair<base::UniqueFd, std::thread>> connections_;
  std::vector<std::thread> finished_;
  std::condition_variable ended_;  // a connection's thread is done with it
};

}  // namespace runtime::profiling
