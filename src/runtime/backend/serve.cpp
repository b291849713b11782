#include "runtime/backend/serve.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "platform/metrics/registry.h"
#include "runtime/backend/diagnostics_adapter.h"
#include "runtime/backend/grpcplugin/handshake/serve.h"
#include "runtime/backend/grpcplugin/server_metrics.h"
#include "runtime/backend/httpclient/metrics.h"
#include "runtime/backend/proxy/metrics.h"
#include "runtime/backend/resource_adapter.h"

namespace runtime::backend {

base::Result<std::shared_ptr<MiddlewareHandler>> ServeOpts::HandlerWithMiddlewares() const {
  auto handlers = std::make_shared<Handlers>(static_cast<const HandlerSet&>(*this));
  return HandlerFromMiddlewares(handlers, HandlerMiddlewares);
}

base::Result<grpcplugin::PluginServeOpts> GRPCServeOpts(const ServeOpts& opts) {
  auto chain = opts.HandlerWithMiddlewares();
  if (!chain) {
    return base::Fail(base::Errorf("failed to create handler with middlewares: %w", chain.error()));
  }
  grpcplugin::PluginServeOpts out;
  out.DiagnosticsServer = std::make_shared<diagnosticsSDKAdapter>(
      platform::metrics::DefaultRegistry(),
      opts.CheckHealthHandler ? std::shared_ptr<CheckHealthHandler>(*chain) : nullptr);
  out.ExtraPlugins = opts.ExtraPlugins;
  if (opts.CallResourceHandler) {
    out.ResourceServer =
        std::make_shared<resourceSDKAdapter>(*chain, opts.CallResourceWithoutWaiting);
  }
  // Data, stream, admission and conversion services are not served by this
  // runtime build: no plugin of ours registers handlers for them, so calls of
  // those services are answered as unknown.
  return out;
}

int GrpcMessageLimit(int64_t bytes) {
  // gRPC takes an int, and reads a negative one as "no limit": a larger
  // value must not wrap into one.
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, std::numeric_limits<int>::max()));
}

std::vector<grpcplugin::ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts) {
  int receive_limit =
      GrpcMessageLimit(opts.GRPCSettings.MaxReceiveMsgSize > 0 ? opts.GRPCSettings.MaxReceiveMsgSize
                                                               : kDefaultMaxReceiveMsgSize);
  const auto& metrics = grpcplugin::ProcessServerMetrics();
  std::vector<grpcplugin::ServerOption> options;
  if (opts.GRPCSettings.MaxSendMsgSize > 0) {
    int send_limit = GrpcMessageLimit(opts.GRPCSettings.MaxSendMsgSize);
    options.emplace_back(
        [send_limit](grpcplugin::ServerSetup& s) { s.builder.SetMaxSendMessageSize(send_limit); });
  }
  options.emplace_back([receive_limit](grpcplugin::ServerSetup& s) {
    s.builder.SetMaxReceiveMessageSize(receive_limit);
  });
  // Tracing hook: no tracer is configured in this runtime, so it records and
  // propagates nothing.
  options.emplace_back([](grpcplugin::ServerSetup&) {});
  // Unary and stream interceptors. gRPC C++ has one interceptor chain for
  // both kinds of call: the metrics interceptor is installed once and tells
  // the kinds apart itself. Fault recovery runs inside every service object
  // (it must catch faults on the task that runs the method, which the
  // interceptor chain never sees).
  options.emplace_back([&metrics](grpcplugin::ServerSetup& s) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<grpcplugin::MetricsInterceptorFactory>(metrics, s.served));
    s.builder.experimental().SetInterceptorCreators(std::move(creators));
  });
  options.emplace_back([](grpcplugin::ServerSetup&) {});
  return options;
}

grpcplugin::ServerFactory NewServerFactory(const ServeOpts& opts) {
  return [opts](const std::vector<grpcplugin::ServerOption>& extra) {
    auto setup = std::make_unique<grpcplugin::ServerSetup>();
    for (const auto& option : defaultGRPCMiddlewares(opts)) option(*setup);
    for (const auto& option : extra) option(*setup);
    return setup;
  };
}

base::Error Serve(const ServeOpts& opts) {
  // The outbound families exist from the start, without series.
  httpclient::DataSourceMetrics();
  proxy::SecureSocksRequestsDuration();
  auto plugin_opts = GRPCServeOpts(opts);
  if (!plugin_opts) return plugin_opts.error();
  plugin_opts->GRPCServer = NewServerFactory(opts);
  // The serving layer reports its own failures in its log only.
  (void)grpcplugin::handshake::Serve(*plugin_opts);
  return base::Error();
}

}  // namespace runtime::backend
