// A started gRPC server of the plugin, with everything it serves kept alive:
// the plugin set, the answer to unknown services, the interceptors.
#pragma once

#include <grpcpp/server.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runtime/backend/grpcplugin/serve_opts.h"
#include "runtime/backend/grpcplugin/unknown_service.h"

namespace runtime::backend::grpcplugin {

// Marks a Start failure of the listening socket (rather than of a service).
struct ListenFailure {};

class GrpcServer {
 public:
  // Registers services before the plugin set (the housekeeping services).
  using RegisterFunc = std::function<base::Error(ServerSetup&)>;

  // Creates the server through opts.GRPCServer with `extra` options, registers
  // `before` and the plugin set, answers other services as unknown, listens
  // on `address` (a gRPC target such as "unix:///path"; none when empty:
  // connections are then added with AddConnection) and starts. Registration
  // failures are "error registering %q: %s".
  static base::Result<std::unique_ptr<GrpcServer>> Start(const PluginServeOpts& opts,
                                                         const std::string& address,
                                                         const std::vector<ServerOption>& extra,
                                                         const RegisterFunc& before = {});

  grpc::Server& server() { return *server_; }
  // Serves one already connected socket (non-blocking; the server owns it).
  void AddConnection(base::UniqueFd fd);
  // The plugin names of the set being served.
  std::vector<std::string> PluginNames() const;
  // Stops at once: calls in flight are cancelled.
  void Stop();
  // Blocks until the server has stopped.
  void Wait() { server_->Wait(); }

 private:
  GrpcServer() = default;

  std::unique_ptr<ServerSetup> setup_;
  PluginSet plugins_;
  std::unique_ptr<UnknownServiceHandler> unknown_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace runtime::backend::grpcplugin
