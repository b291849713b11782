// The plugin-set records: each registers one pluginv2 service on the gRPC
// server, backed by a service object around the adapter it holds.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "runtime/backend/grpcplugin/servers.h"
#include "runtime/backend/grpcplugin/service_registry.h"

namespace runtime::backend::grpcplugin {

// The connection broker's handle; the plugin records ignore it.
class GRPCBroker;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Registers the service on the server being built; the record keeps the
  // service object alive, so it must outlive the server.
  virtual base::Error GRPCServer(GRPCBroker* broker, grpc::ServerBuilder& builder,
                                 ServiceRegistry& served) = 0;
};

using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

class DiagnosticsGRPCPlugin final : public Plugin {
 public:
  explicit DiagnosticsGRPCPlugin(std::shared_ptr<grpcplugin::DiagnosticsServer> server)
      : server(std::move(server)) {}
  base::Error GRPCServer(GRPCBroker* broker, grpc::ServerBuilder& builder,
                         ServiceRegistry& served) override;

  std::shared_ptr<grpcplugin::DiagnosticsServer> server;

 private:
  std::unique_ptr<grpc::Service> service_;
};

class ResourceGRPCPlugin final : public Plugin {
 public:
  explicit ResourceGRPCPlugin(std::shared_ptr<grpcplugin::ResourceServer> server)
      : server(std::move(server)) {}
  base::Error GRPCServer(GRPCBroker* broker, grpc::ServerBuilder& builder,
                         ServiceRegistry& served) override;

  std::shared_ptr<grpcplugin::ResourceServer> server;

 private:
  std::unique_ptr<grpc::Service> service_;
};

}  // namespace runtime::backend::grpcplugin
