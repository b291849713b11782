/*
 * Decides whether an error is a dependency's fault, and carries gRPC statuses in and out of error
 * chains. GrpcStatusError stores a status as an error's payload and GrpcCodeOf finds its code
 * again. IsCancelledError relies on that code beside the context's own cancellation, and
 * IsDownstreamError adds source marks and timeouts to it.
 */
#include "runtime/status/classify.h"

#include "base/format.h"
#include "runtime/status/error_with_source.h"
#include "runtime/status/net_error.h"

namespace runtime::status {
namespace {

// Returns null for a number outside the list, which is how CodeName knows to print the number
// instead.
const char* KnownCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return nullptr;
  }
}

}  // namespace

bool IsDownstreamError(const base::Error& err) {
  if (!err) return false;
  // One hit is enough, so an error marked "plugin" that wraps a timeout still counts as
  // downstream.
  return HasErrorSource(err, SourceDownstream) || IsTimeoutError(err) || IsCancelledError(err);
}

bool IsCancelledError(const base::Error& err) {
  if (!err) return false;
  // Without a gRPC status GrpcCodeOf is empty, and an empty optional never equals a code, so no
  // separate test is needed.
  return base::Is(err, base::Canceled()) || GrpcCodeOf(err) == grpc::StatusCode::CANCELLED;
}

std::string CodeName(grpc::StatusCode code) {
  const char* name = KnownCodeName(code);
  // NOT_FOUND gives "NotFound"; an unlisted 42 gives "Code(42)".
  return name != nullptr ? name : base::Sprintf("Code(%d)", static_cast<int>(code));
}

base::Error GrpcStatusError(const grpc::Status& status) {
  // The whole status travels as payload, so the code is recovered from it and not parsed from the
  // text.
  return base::Error::WithPayload(
      status, base::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()),
                            status.error_message()));
}

std::optional<grpc::StatusCode> GrpcCodeOf(const base::Error& err) {
  if (const auto* st = base::As<grpc::Status>(err)) return st->error_code();
  return std::nullopt;
}

}  // namespace runtime::status
