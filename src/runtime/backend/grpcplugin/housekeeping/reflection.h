// The standard gRPC server-reflection service, in its v1 and v1alpha forms,
// answering from the descriptors linked into the process. The services it
// lists are those recorded in the server's registry at the time of asking.
#pragma once

#include <memory>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "runtime/backend/grpcplugin/service_registry.h"

namespace runtime::backend::grpcplugin::housekeeping {

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  explicit ReflectionService(std::shared_ptr<const ServiceRegistry> served)
      : served_(std::move(served)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* ctx) override;

 private:
  std::shared_ptr<const ServiceRegistry> served_;
};

class ReflectionV1AlphaService final
    : public grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  explicit ReflectionV1AlphaService(std::shared_ptr<const ServiceRegistry> served)
      : served_(std::move(served)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                          grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* ctx) override;

 private:
  std::shared_ptr<const ServiceRegistry> served_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping
