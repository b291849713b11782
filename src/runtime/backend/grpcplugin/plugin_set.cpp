#include "runtime/backend/grpcplugin/plugin_set.h"

#include <google/protobuf/descriptor.h>

#include "runtime/backend/grpcplugin/service_objects.h"

namespace runtime::backend::grpcplugin {

namespace {

base::Error AddService(ServiceRegistry& served, const char* full_name) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
  if (service == nullptr) return base::Error::New(std::string("no descriptor for ") + full_name);
  served.Add(*service);
  return base::Error();
}

}  // namespace

base::Error DiagnosticsGRPCPlugin::GRPCServer(GRPCBroker*, grpc::ServerBuilder& builder,
                                              ServiceRegistry& served) {
  service_ = std::make_unique<diagnosticsGRPCServer>(server);
  builder.RegisterService(service_.get());
  return AddService(served, pluginv2::Diagnostics::service_full_name());
}

base::Error ResourceGRPCPlugin::GRPCServer(GRPCBroker*, grpc::ServerBuilder& builder,
                                           ServiceRegistry& served) {
  service_ = std::make_unique<resourceGRPCServer>(server);
  builder.RegisterService(service_.get());
  return AddService(served, pluginv2::Resource::service_full_name());
}

}  // namespace runtime::backend::grpcplugin
