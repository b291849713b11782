// Service objects: the generated pluginv2 services implemented by forwarding
// every method to the adapter's server interface. Each call's work runs on a
// thread of its own, off the gRPC callback threads, inside fault recovery;
// the host's cancellation of a call cancels its context.
#pragma once

#include <memory>

#include "pluginv2/backend.grpc.pb.h"
#include "runtime/backend/grpcplugin/servers.h"

namespace runtime::backend::grpcplugin {

class diagnosticsGRPCServer final : public pluginv2::Diagnostics::CallbackService {
 public:
  explicit diagnosticsGRPCServer(std::shared_ptr<DiagnosticsServer> server)
      : server_(std::move(server)) {}

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* ctx,
                                        const pluginv2::CheckHealthRequest* request,
                                        pluginv2::CheckHealthResponse* response) override;
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* ctx,
                                           const pluginv2::CollectMetricsRequest* request,
                                           pluginv2::CollectMetricsResponse* response) override;

 private:
  std::shared_ptr<DiagnosticsServer> server_;
};

class resourceGRPCServer final : public pluginv2::Resource::CallbackService {
 public:
  explicit resourceGRPCServer(std::shared_ptr<ResourceServer> server)
      : server_(std::move(server)) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* ctx, const pluginv2::CallResourceRequest* request) override;

 private:
  std::shared_ptr<ResourceServer> server_;
};

}  // namespace runtime::backend::grpcplugin
