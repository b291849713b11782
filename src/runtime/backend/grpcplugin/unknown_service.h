// Answers calls of services or methods the server does not serve: code 12,
// "unknown service %v" or "unknown method %v for service %v".
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

#include "runtime/backend/grpcplugin/service_registry.h"

namespace runtime::backend::grpcplugin {

class UnknownServiceHandler final : public grpc::CallbackGenericService {
 public:
  explicit UnknownServiceHandler(std::shared_ptr<const ServiceRegistry> served)
      : served_(std::move(served)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // The status of a call of `path` that no service answers.
  grpc::Status StatusFor(std::string_view path) const;

 private:
  std::shared_ptr<const ServiceRegistry> served_;
};

}  // namespace runtime::backend::grpcplugin
