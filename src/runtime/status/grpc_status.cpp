/*
 * Picks the source an error is blamed on and packs it into a gRPC status as a serialized detail.
 */
#include "runtime/status/grpc_status.h"

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "runtime/status/classify.h"
#include "runtime/status/error_with_source.h"

namespace runtime::status {

std::optional<Source> ErrorSourceOf(const base::Error& err) {
  if (!err) return std::nullopt;
  // Tested before the plugin mark, so a "plugin" error wrapping a timeout is reported as
  // downstream.
  if (IsDownstreamError(err)) return SourceDownstream;
  if (HasErrorSource(err, SourcePlugin)) return SourcePlugin;
  return std::nullopt;
}

std::optional<grpc::Status> StatusWithErrorSource(const base::Error& err) {
  std::optional<Source> source = ErrorSourceOf(err);
  if (!source) return std::nullopt;

  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source->String();
  google::rpc::Status details;
  details.set_code(static_cast<int>(grpc::StatusCode::UNKNOWN));
  details.set_message(err.Message());
  std::string wire;
  if (!details.add_details()->PackFrom(info) || !details.SerializeToString(&wire)) {
    return std::nullopt;
  }
  // The serialized google.rpc.Status travels as the binary details and repeats the outer code and
  // message, so the two must be kept equal.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message(), wire);
}

}  // namespace runtime::status
