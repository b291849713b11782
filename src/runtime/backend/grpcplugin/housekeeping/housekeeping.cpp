#include "runtime/backend/grpcplugin/housekeeping/housekeeping.h"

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
  // The methods are named rather than read from the schema's descriptors,
  // which reflection alone needs and builds when asked; a test holds the
  // names to the schema.
  auto add = [&](grpc::Service* service, const char* name,
                 std::initializer_list<std::string_view> methods) {
    setup.builder.RegisterService(service);
    setup.served->Add(name, methods);
  };

  health_->SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  reflection_ = std::make_unique<ReflectionService>(setup.served);
  reflection_v1alpha_ = std::make_unique<ReflectionV1AlphaService>(setup.served);
  broker_service_ = std::make_unique<BrokerService>(*broker_);
  controller_ = std::make_unique<ControllerService>(shutdown_);
  stdio_ = std::make_unique<StdioService>(*forwarder_);

  add(health_.get(), "grpc.health.v1.Health", {"Check", "Watch"});
  add(reflection_.get(), "grpc.reflection.v1.ServerReflection", {"ServerReflectionInfo"});
  add(reflection_v1alpha_.get(), "grpc.reflection.v1alpha.ServerReflection",
      {"ServerReflectionInfo"});
  add(broker_service_.get(), "plugin.GRPCBroker", {"StartStream"});
  add(controller_.get(), "plugin.GRPCController", {"Shutdown"});
  add(stdio_.get(), "plugin.GRPCStdio", {"StreamStdio"});
  return base::Error();
}

base::Error Housekeeping::Start() {
  if (base::Error err = broker_->Start()) return err;
  return forwarder_->Start();
}

void Housekeeping::Close() { broker_->Close(); }

}  // namespace runtime::backend::grpcplugin::housekeeping
