#include "runtime/backend/grpcplugin/plugin_set.h"

#include "runtime/backend/grpcplugin/service_objects.h"

namespace runtime::backend::grpcplugin {

base::Error DiagnosticsGRPCPlugin::GRPCServer(GRPCBroker*, grpc::ServerBuilder& builder,
                                              ServiceRegistry& served) {
  service_ = std::make_unique<diagnosticsGRPCServer>(server);
  builder.RegisterService(service_.get());
  // The methods are named rather than read from the schema's descriptors:
  // building those is a fair share of the start-up, and only reflection needs
  // them, when it is asked. A test holds the names to the schema.
  served.Add(pluginv2::Diagnostics::service_full_name(), {"CheckHealth", "CollectMetrics"});
  return base::Error();
}

base::Error ResourceGRPCPlugin::GRPCServer(GRPCBroker*, grpc::ServerBuilder& builder,
                                           ServiceRegistry& served) {
  service_ = std::make_unique<resourceGRPCServer>(server);
  builder.RegisterService(service_.get());
  served.Add(pluginv2::Resource::service_full_name(), {"CallResource"});
  return base::Error();
}

}  // namespace runtime::backend::grpcplugin
