// The HTTP server of the profiling endpoint: listens on ":" + port (all
// interfaces) and hands every request, whatever its method, to Endpoints.
// (The server library itself refuses, with 400, a request line whose method
// is none of the standard HTTP ones.) Request bodies are bounded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/profiling/endpoints.h"

namespace httplib {
class Server;
}

namespace runtime::profiling {

// The largest request body the server reads: room for a symbol lookup of a
// few thousand addresses.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

class ProfilingServer {
 public:
  explicit ProfilingServer(std::shared_ptr<Endpoints> endpoints);
  ~ProfilingServer();

  // Binds ":" + port. The empty port lets the system pick one. Returns the
  // bound port, or the reason it could not bind, e.g.
  // "listen tcp :6060: bind: address already in use".
  base::Result<int> Listen(std::string_view port);
  // Serves until Stop; an error when serving failed.
  base::Error Serve();
  void Stop();

 private:
  std::shared_ptr<Endpoints> endpoints_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace runtime::profiling
