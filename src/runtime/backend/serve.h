// The serving entry: the one call by which the process hands its handlers to
// the runtime. Builds the handler chain, the adapters and the factory of the
// gRPC server with the runtime's default options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/backend/grpcplugin/serve_opts.h"
#include "runtime/backend/handler.h"
#include "runtime/backend/middleware_handler.h"

namespace runtime::backend {

struct GRPCSettings {
  // Largest request accepted; 0 or less means 16 MiB.
  int64_t MaxReceiveMsgSize = 0;
  // Largest response sent; 0 or less means the runtime sets no limit.
  int64_t MaxSendMsgSize = 0;
};

// The serving options: the handlers the `Handlers` record holds, and the
// rest.
struct ServeOpts : HandlerSet {
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
  backend::GRPCSettings GRPCSettings;
  std::vector<std::shared_ptr<HandlerMiddleware>> HandlerMiddlewares;
  grpcplugin::PluginSet ExtraPlugins;
  // Resource calls (method and path) whose handlers answer without waiting:
  // no network, no long locks. They run on the thread that received them
  // instead of a thread of their own. Absent: none.
  std::function<bool(std::string_view method, std::string_view path)> CallResourceWithoutWaiting;

  // The Handlers record of these options wrapped in the middlewares.
  base::Result<std::shared_ptr<MiddlewareHandler>> HandlerWithMiddlewares() const;
};

inline constexpr int64_t kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

// The servers of the adapters for these options; the server factory is left
// for Serve to set.
base::Result<grpcplugin::PluginServeOpts> GRPCServeOpts(const ServeOpts& opts);

// A positive message-size limit as gRPC takes it: limits beyond what an int
// holds become the largest one.
int GrpcMessageLimit(int64_t bytes);

// The runtime's default server options, in order: [send limit,] receive
// limit, tracing hook, unary interceptors (metrics, then recovery), stream
// interceptors (metrics, then recovery).
std::vector<grpcplugin::ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts);

// A server factory over a copy of `opts`: default options first, then the
// extra ones.
grpcplugin::ServerFactory NewServerFactory(const ServeOpts& opts);

// Hands the handlers to the runtime and serves until the host ends the
// plugin.
base::Error Serve(const ServeOpts& opts);

}  // namespace runtime::backend
