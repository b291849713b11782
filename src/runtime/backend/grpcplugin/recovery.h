// Fault recovery for the task serving a gRPC call: an exception that escapes
// the call's method fails that call only, and the process keeps serving.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <functional>

#include "base/error.h"

namespace runtime::backend::grpcplugin {

// Logs "panic triggered" with the fault and the stack where it was thrown on
// the runtime's default logger, and returns the status the call fails with:
// Unknown, "panic triggered: " and the fault's text.
grpc::Status handlePanic(std::exception_ptr fault);

// Runs `method`, turning its error into a gRPC status, and a fault escaping
// it into the handlePanic status.
grpc::Status RunRecovered(const std::function<base::Error()>& method);

}  // namespace runtime::backend::grpcplugin
