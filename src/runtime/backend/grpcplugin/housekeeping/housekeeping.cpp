#include "runtime/backend/grpcplugin/housekeeping/housekeeping.h"

#include <google/protobuf/descriptor.h>

#include "base/format.h"
#include "runtime/backend/grpcplugin/housekeeping/broker.h"
#include "runtime/backend/grpcplugin/housekeeping/controller.h"
#include "runtime/backend/grpcplugin/housekeeping/health.h"
#include "runtime/backend/grpcplugin/housekeeping/reflection.h"
#include "runtime/backend/grpcplugin/housekeeping/stdio.h"

namespace runtime::backend::grpcplugin::housekeeping {

Housekeeping::Housekeeping(std::shared_ptr<runtime::log::Logger> logger, ShutdownFunc shutdown,
                           base::UniqueFd stdout_fd, base::UniqueFd stderr_fd)
    : logger_(std::move(logger)),
      shutdown_(std::move(shutdown)),
      forwarder_(
          std::make_unique<StdioForwarder>(logger_, std::move(stdout_fd), std::move(stderr_fd))),
      broker_(std::make_unique<Broker>()),
      health_(std::make_unique<HealthService>()) {}

// Members go in reverse order: the services first, then the broker (closing
// it and joining its task) and the forwarder (joining its copy tasks).
Housekeeping::~Housekeeping() = default;

base::Error Housekeeping::Register(ServerSetup& setup) {
  if (reflection_) return base::Error::New("housekeeping services registered twice");
  auto add = [&](grpc::Service* service, const char* name) -> base::Error {
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    if (!descriptor) return base::Errorf("no descriptor of service %q", name);
    setup.builder.RegisterService(service);
    setup.served->Add(*descriptor);
    return base::Error();
  };

  health_->SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  reflection_ = std::make_unique<ReflectionService>(setup.served);
  reflection_v1alpha_ = std::make_unique<ReflectionV1AlphaService>(setup.served);
  broker_service_ = std::make_unique<BrokerService>(*broker_);
  controller_ = std::make_unique<ControllerService>(shutdown_);
  stdio_ = std::make_unique<StdioService>(*forwarder_);

  if (auto err = add(health_.get(), "grpc.health.v1.Health")) return err;
  if (auto err = add(reflection_.get(), "grpc.reflection.v1.ServerReflection")) return err;
  if (auto err = add(reflection_v1alpha_.get(), "grpc.reflection.v1alpha.ServerReflection")) {
    return err;
  }
  if (auto err = add(broker_service_.get(), "plugin.GRPCBroker")) return err;
  broker_->Start();
  if (auto err = add(controller_.get(), "plugin.GRPCController")) return err;
  if (auto err = add(stdio_.get(), "plugin.GRPCStdio")) return err;
  forwarder_->Start();
  return base::Error();
}

void Housekeeping::Close() { broker_->Close(); }

}  // namespace runtime::backend::grpcplugin::housekeeping
