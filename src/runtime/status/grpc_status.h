// Turning a failed data call's error into the gRPC status the host reads the
// error source from: code Unknown with one google.rpc.ErrorInfo detail whose
// metadata holds "errorSource".
#pragma once

#include <grpcpp/support/status.h>

#include <optional>

#include "base/error.h"
#include "runtime/status/source.h"

namespace runtime::status {

// The source an error is blamed on: "downstream" when IsDownstreamError
// holds, else "plugin" when the chain holds a sourced error marked "plugin",
// else none (the error carries no source).
std::optional<Source> ErrorSourceOf(const base::Error& err);

// The status a call fails with when the error has a source (see above); none
// when it has no source, or when the detail cannot be attached, in which case
// the error is passed on as it is.
std::optional<grpc::Status> StatusWithErrorSource(const base::Error& err);

}  // namespace runtime::status
