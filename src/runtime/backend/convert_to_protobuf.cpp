/*
 * Builds the protobuf messages the host receives from the records handlers return. Most
 * conversions copy fields and cannot fail; health checks and the data frame paths return a Result,
 * because a handler may supply a status, format or frame the protocol cannot carry. Query answers
 * flow from QueryDataResponse through DataResponse to EncodeFrame, and a failure at any level
 * discards the whole message. StatusFromDataError supplies a status when a failed query has no
 * usable one. Nothing is stored between calls.
 */
#include "runtime/backend/convert_to_protobuf.h"

#include "runtime/status/net_error.h"

namespace runtime::backend {
namespace {

// Values are appended in order under their key. Indexing the map creates the entry before any
// value is added, so a header without values still reaches the host, as an empty list.
void FillHeaders(const HeaderListMap& headers,
                 google::protobuf::Map<std::string, pluginv2::StringList>* out) {
  for (const auto& [key, values] : headers) {
    auto& list = (*out)[key];
    for (const std::string& value : values) list.add_values(value);
  }
}

// The encoded form of one frame in the requested format. Frames are carried
// already encoded (see Frame), so both formats pass the bytes through; a
// frame model with its own Arrow and JSON encoders would dispatch here.
base::Result<std::string> EncodeFrame(DataFrameFormat format, const Frame& frame) {
  switch (format) {
    case DataFrameFormat::kArrow:
    case DataFrameFormat::kJSON:
      return frame.Encoded;
  }
  // Reached only for a number outside the enumerators, which a cast from the wire can produce.
  // DataResponse tests the format before it encodes, so this covers callers that do not.
  return base::Fail(base::Error::New("unsupported data frame format"));
}

bool IsKnownFormat(DataFrameFormat format) {
  return format == DataFrameFormat::kArrow || format == DataFrameFormat::kJSON;
}

}  // namespace

pluginv2::CallResourceResponse ConvertToProtobuf::CallResourceResponse(
    const backend::CallResourceResponse& r) const {
  pluginv2::CallResourceResponse msg;
  // The status is sent as the handler set it, with no range check.
  msg.set_code(static_cast<int32_t>(r.Status));
  FillHeaders(r.Headers, msg.mutable_headers());
  msg.set_body(r.Body);
  return msg;
}

base::Result<pluginv2::CheckHealthResponse> ConvertToProtobuf::CheckHealthResponse(
    const CheckHealthResult& result) const {
  pluginv2::CheckHealthResponse msg;
  switch (result.Status) {
    case HealthStatus::kUnknown:
      msg.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::kOk:
      msg.set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::kError:
      msg.set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    // An enum can hold a number that matches no enumerator, for example after a cast. Such a
    // status becomes an error here; diagnosticsSDKAdapter::CheckHealth turns that error into an
    // exception.
    default:
      return base::Fail(base::Error::New("unsupported protobuf health status type in sdk"));
  }
  msg.set_message(result.Message);
  msg.set_jsondetails(result.JSONDetails);
  return msg;
}

pluginv2::CollectMetricsResponse ConvertToProtobuf::CollectMetricsResponse(
    const CollectMetricsResult& result) const {
  pluginv2::CollectMetricsResponse msg;
  msg.mutable_metrics()->set_prometheus(result.PrometheusMetrics);
  return msg;
}

// The outermost layer that matches decides. For a plain error wrapping a permission error, the
// first pass finds nothing and the second returns 401. A URL error that is no timeout gives 502 at
// once, whatever it wraps, so the order of the checks matters only within one layer.
int StatusFromDataError(const base::Error& err) {
  // The loop ends when Unwrap yields an empty error, which tests as false; an empty argument
  // therefore gives 500.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (status::IsTimeoutAt(e)) return 504;
    if (e.SameAs(status::ErrPermission())) return 401;
    if (status::PayloadAt<status::URLError>(e) != nullptr ||
        status::PayloadAt<status::NetOpError>(e) != nullptr ||
        e.SameAs(status::ErrConnectionRefused())) {
      return 502;
    }
  }
  return 500;
}

base::Result<pluginv2::DataResponse> ConvertToProtobuf::DataResponse(
    DataFrameFormat format, const std::string& ref_id,
    const backend::DataResponse& response) const {
  // Tested before the loop so that a response without frames, such as one holding only an error,
  // is also refused for an unknown format.
  if (!IsKnownFormat(format)) {
    return base::Fail(base::Error::New("unsupported data frame format"));
  }
  pluginv2::DataResponse msg;
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format));
  for (const auto& frame : response.Frames) {
    if (frame == nullptr) return base::Fail(base::Error::New("frame can not be nil"));
    // The write goes through the shared pointer, so the handler's own frame record receives the ID
    // too. An ID the handler has already set is kept.
    if (frame->RefID.empty()) frame->RefID = ref_id;
    auto encoded = EncodeFrame(format, *frame);
    if (!encoded) return base::Fail(encoded.error());
    msg.add_frames(std::move(*encoded));
  }

  // A valid status from the handler wins, even beside an error: 404 with an error stays 404. With
  // status 0, a permission error turns it into 401, and no error at all leaves it 0, which is sent
  // as 200.
  int status = response.Status;
  if (response.Error) {
    msg.set_error(response.Error.Message());
    if (!IsValidDataStatus(status)) status = StatusFromDataError(response.Error);
  }
  if (IsValidDataStatus(status)) {
    msg.set_status(status);
  } else if (status == 0) {
    msg.set_status(200);
  }
  msg.set_errorsource(response.ErrorSource.text());
  return msg;
}

// The `format` argument decides the encoding; the Format field of the response is not read. One
// response that fails to convert fails them all. With no responses the format is never tested and
// an empty message is returned.
base::Result<pluginv2::QueryDataResponse> ConvertToProtobuf::QueryDataResponse(
    DataFrameFormat format, const backend::QueryDataResponse& response) const {
  pluginv2::QueryDataResponse msg;
  for (const auto& [ref_id, data] : response.Responses) {
    auto converted = DataResponse(format, ref_id, data);
    if (!converted) return base::Fail(converted.error());
    (*msg.mutable_responses())[ref_id] = std::move(*converted);
  }
  return msg;
}

base::Result<pluginv2::QueryChunkedDataResponse> ConvertToProtobuf::QueryChunkedDataFrame(
    DataFrameFormat format, const std::string& ref_id, const std::string& frame_id,
    const std::string& encoded_frame) const {
  // The checks run in this order, so if both identifiers are empty the error names the reference
  // ID.
  if (ref_id.empty()) return base::Fail(base::Error::New("missing refID identifier"));
  if (frame_id.empty()) return base::Fail(base::Error::New("missing frame identifier"));
  if (!IsKnownFormat(format)) {
    return base::Fail(base::Error::New("unsupported data frame format"));
  }
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(ref_id);
  msg.set_frameid(frame_id);
  // The bytes are taken as already encoded: `format` only labels them, and nothing compares the
  // two.
  msg.set_frame(encoded_frame);
  // A frame piece always reports success; this method has no parameter for an error.
  msg.set_status(200);
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format));
  return msg;
}

pluginv2::TimeRange ConvertToProtobuf::TimeRange(const backend::TimeRange& range) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  pluginv2::TimeRange msg;
  // The cast drops anything finer than a millisecond, rounding toward zero, so a range converted
  // here and back may lose that fraction.
  msg.set_fromepochms(duration_cast<milliseconds>(range.From.time_since_epoch()).count());
  msg.set_toepochms(duration_cast<milliseconds>(range.To.time_since_epoch()).count());
  return msg;
}

// Mirrors ConvertFromProtobuf::DataQuery field by field; a field added to one needs its
// counterpart in the other. The interval needs no cast since its type already counts milliseconds.
pluginv2::DataQuery ConvertToProtobuf::DataQuery(const backend::DataQuery& query) const {
  pluginv2::DataQuery msg;
  msg.set_refid(query.RefID);
  msg.set_querytype(query.QueryType);
  msg.set_maxdatapoints(query.MaxDataPoints);
  msg.set_intervalms(query.Interval.count());
  *msg.mutable_timerange() = TimeRange(query.TimeRange);
  msg.set_json(query.JSON);
  return msg;
}

pluginv2::SubscribeStreamResponse ConvertToProtobuf::SubscribeStreamResponse(
    const backend::SubscribeStreamResponse& r) const {
  pluginv2::SubscribeStreamResponse msg;
  // The enums are matched by number alone, so the record's status values must stay equal to those
  // of the protocol. PublishStreamResponse depends on the same rule.
  msg.set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(r.Status));
  // Initial data is optional; without it the message's data stays empty.
  if (r.InitialData != nullptr) msg.set_data(r.InitialData->Data);
  return msg;
}

pluginv2::PublishStreamResponse ConvertToProtobuf::PublishStreamResponse(
    const backend::PublishStreamResponse& r) const {
  pluginv2::PublishStreamResponse msg;
  msg.set_status(static_cast<pluginv2::PublishStreamResponse::Status>(r.Status));
  msg.set_data(r.Data);
  return msg;
}

pluginv2::StreamPacket ConvertToProtobuf::StreamPacket(const backend::StreamPacket& packet) const {
  pluginv2::StreamPacket msg;
  msg.set_data(packet.Data);
  return msg;
}

pluginv2::StatusResult ConvertToProtobuf::StatusResult(const backend::StatusResult& result) const {
  pluginv2::StatusResult msg;
  msg.set_status(result.Status);
  msg.set_message(result.Message);
  msg.set_reason(result.Reason);
  msg.set_code(result.Code);
  return msg;
}

pluginv2::ValidationResponse ConvertToProtobuf::ValidationResponse(
    const backend::ValidationResponse& r) const {
  pluginv2::ValidationResponse msg;
  msg.set_allowed(r.Allowed);
  // Calling mutable_result() creates the sub-message, so it must stay behind the null check;
  // otherwise the host would see an empty result where the handler gave none. The mutation and
  // conversion responses do the same.
  if (r.Result != nullptr) *msg.mutable_result() = StatusResult(*r.Result);
  for (const std::string& w : r.Warnings) msg.add_warnings(w);
  return msg;
}

pluginv2::MutationResponse ConvertToProtobuf::MutationResponse(
    const backend::MutationResponse& r) const {
  pluginv2::MutationResponse msg;
  msg.set_allowed(r.Allowed);
  if (r.Result != nullptr) *msg.mutable_result() = StatusResult(*r.Result);
  for (const std::string& w : r.Warnings) msg.add_warnings(w);
  // The object's bytes are sent whether or not the request was allowed.
  msg.set_object_bytes(r.ObjectBytes);
  return msg;
}

pluginv2::RawObject ConvertToProtobuf::RawObject(const backend::RawObject& object) const {
  pluginv2::RawObject msg;
  msg.set_raw(object.Raw);
  msg.set_content_type(object.ContentType);
  return msg;
}

pluginv2::ConversionResponse ConvertToProtobuf::ConversionResponse(
    const backend::ConversionResponse& r) const {
  pluginv2::ConversionResponse msg;
  msg.set_uid(r.UID);
  if (r.Result != nullptr) *msg.mutable_result() = StatusResult(*r.Result);
  // Objects go out in the order the handler returned them, and their number is not compared with
  // that of the request.
  for (const auto& object : r.Objects) *msg.add_objects() = RawObject(object);
  return msg;
}

}  // namespace runtime::backend
