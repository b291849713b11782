// How the result of an adapter becomes the result of a gRPC call.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "base/error.h"

namespace runtime::backend::grpcplugin {

// No error: OK. An error carrying a gRPC status (runtime::status::
// GrpcStatusError): that status. The call
// context's cancellation: Canceled; its deadline: DeadlineExceeded. Anything
// else: Unknown with the error's text.
grpc::Status ToGrpcStatus(const base::Error& err);

}  // namespace runtime::backend::grpcplugin
