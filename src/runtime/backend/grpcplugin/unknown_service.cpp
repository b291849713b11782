/*
 * Answers a call that no registered service handles by splitting its path, picking an error
 * message and finishing the call at once, without reading or writing a message.
 */
#include "runtime/backend/grpcplugin/unknown_service.h"

namespace runtime::backend::grpcplugin {

grpc::Status UnknownServiceHandler::StatusFor(std::string_view path) const {
  // For example, "/a.B/Get" splits into service "a.B" and method "Get".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  std::string_view service = slash == std::string_view::npos ? path : path.substr(0, slash);
  std::string_view method = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  // A path without a slash names no method, so it always reports an unknown service.
  if (slash != std::string_view::npos && served_->HasService(service)) {
    return grpc::Status(
        grpc::StatusCode::UNIMPLEMENTED,
        "unknown method " + std::string(method) + " for service " + std::string(service));
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + std::string(service));
}

grpc::ServerGenericBidiReactor* UnknownServiceHandler::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // Finishing during construction leaves OnDone as the only remaining step.
    explicit Reactor(grpc::Status status) { Finish(std::move(status)); }
    void OnDone() override { delete this; }
  };
  return new Reactor(StatusFor(ctx->method()));
}

}  // namespace runtime::backend::grpcplugin
