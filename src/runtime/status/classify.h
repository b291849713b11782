// Classifying an arbitrary error by where its fault lies.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace runtime::status {

// True when the fault lies outside the plugin, tested in this order: a
// sourced error marked "downstream" anywhere in the chain; a timeout anywhere
// in the chain; a cancelled call (IsCancelledError).
bool IsDownstreamError(const base::Error& err);

// True when the chain holds the call context's cancellation, or when the gRPC
// status the error carries has the code Cancelled.
bool IsCancelledError(const base::Error& err);

// The canonical name of a gRPC code ("OK", "Canceled", "Unknown", ...), or
// "Code(N)" for a number that names none.
std::string CodeName(grpc::StatusCode code);

// An error carrying a gRPC status, for failures that came back from (or are
// meant for) a gRPC peer. Its text is "rpc error: code = <Code> desc = <message>".
base::Error GrpcStatusError(const grpc::Status& status);
// The code of the first gRPC status carried along the chain, if any.
std::optional<grpc::StatusCode> GrpcCodeOf(const base::Error& err);

}  // namespace runtime::status
