// What the serving entry hands to the plugin-serving layer: the servers of
// the adapters, extra plugins, and the factory of the gRPC server.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <vector>

#include "runtime/backend/grpcplugin/plugin_set.h"
#include "runtime/backend/grpcplugin/servers.h"
#include "runtime/backend/grpcplugin/service_registry.h"

namespace runtime::backend::grpcplugin {

// A gRPC server being set up: the builder, and the methods it will serve
// (filled as services are registered, read by the interceptors and the
// unknown-service answer).
struct ServerSetup {
  grpc::ServerBuilder builder;
  std::shared_ptr<ServiceRegistry> served = std::make_shared<ServiceRegistry>();
  // How the listening socket is secured; an option may replace it (mutual TLS).
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
};

// One server option: applied to the server being set up.
using ServerOption = std::function<void(ServerSetup&)>;

// Makes a server set-up with the runtime's options followed by `extra`.
using ServerFactory =
    std::function<std::unique_ptr<ServerSetup>(const std::vector<ServerOption>& extra)>;

struct PluginServeOpts {
  std::shared_ptr<grpcplugin::DiagnosticsServer> DiagnosticsServer;  // always present
  std::shared_ptr<grpcplugin::ResourceServer> ResourceServer;        // may be absent
  PluginSet ExtraPlugins;
  ServerFactory GRPCServer;
};

// The plugin set to register: "diagnostics" always, "resource" when a
// resource server is present, then the extra plugins.
PluginSet PluginSetOf(const PluginServeOpts& opts);

}  // namespace runtime::backend::grpcplugin
