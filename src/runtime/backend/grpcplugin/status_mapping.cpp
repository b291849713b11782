/*
 * Converts an adapter's error by testing cases in order, the first match deciding the code.
 */
#include "runtime/backend/grpcplugin/status_mapping.h"

namespace runtime::backend::grpcplugin {

grpc::Status ToGrpcStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  // Tested before cancellation and deadline, so an explicit status keeps its own code and message.
  if (const auto* status = base::As<grpc::Status>(err)) return *status;
  if (base::Is(err, base::Canceled())) {
    return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  }
  if (base::Is(err, base::DeadlineExceeded())) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace runtime::backend::grpcplugin
