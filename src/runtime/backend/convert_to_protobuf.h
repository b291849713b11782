// Record-to-message conversion: turns what a handler returned into the
// message the host receives.
#pragma once

#include <string>

#include "base/error.h"
#include "pluginv2/backend.pb.h"
#include "runtime/backend/admission.h"
#include "runtime/backend/call_resource.h"
#include "runtime/backend/check_health.h"
#include "runtime/backend/collect_metrics.h"
#include "runtime/backend/conversion.h"
#include "runtime/backend/data.h"
#include "runtime/backend/stream_calls.h"

namespace runtime::backend {

// Stateless; one operation per message, named after it.
class ConvertToProtobuf {
 public:
  // Headers keep their keys as given; code is Status as a 32-bit integer.
  pluginv2::CallResourceResponse CallResourceResponse(const backend::CallResourceResponse& r) const;

  // Fails with "unsupported protobuf health status type in sdk" for a status
  // other than UNKNOWN, OK or ERROR.
  base::Result<pluginv2::CheckHealthResponse> CheckHealthResponse(
      const CheckHealthResult& result) const;

  pluginv2::CollectMetricsResponse CollectMetricsResponse(const CollectMetricsResult& result) const;

  // Every response by its reference ID, with frames encoded in `format` (the
  // format the request asked for). Fails with "frame can not be nil" for a
  // null frame and "unsupported data frame format" for an unknown format.
  base::Result<pluginv2::QueryDataResponse> QueryDataResponse(
      DataFrameFormat format, const backend::QueryDataResponse& response) const;
  base::Result<pluginv2::DataResponse> DataResponse(DataFrameFormat format,
                                                    const std::string& ref_id,
                                                    const backend::DataResponse& response) const;

  // One piece of a chunked answer carrying (part of) an encoded frame. Fails
  // with "missing refID identifier" or "missing frame identifier" when either
  // is empty: the host could not place the piece.
  base::Result<pluginv2::QueryChunkedDataResponse> QueryChunkedDataFrame(
      DataFrameFormat format, const std::string& ref_id, const std::string& frame_id,
      const std::string& encoded_frame) const;

  // Instants back to milliseconds since the Unix epoch, for queries a plugin
  // hands back to the host (query conversion).
  pluginv2::TimeRange TimeRange(const backend::TimeRange& range) const;
  pluginv2::DataQuery DataQuery(const backend::DataQuery& query) const;

  pluginv2::SubscribeStreamResponse SubscribeStreamResponse(
      const backend::SubscribeStreamResponse& r) const;
  pluginv2::PublishStreamResponse PublishStreamResponse(
      const backend::PublishStreamResponse& r) const;
  pluginv2::StreamPacket StreamPacket(const backend::StreamPacket& packet) const;

  pluginv2::StatusResult StatusResult(const backend::StatusResult& result) const;
  pluginv2::ValidationResponse ValidationResponse(const backend::ValidationResponse& r) const;
  pluginv2::MutationResponse MutationResponse(const backend::MutationResponse& r) const;
  pluginv2::RawObject RawObject(const backend::RawObject& object) const;
  pluginv2::ConversionResponse ConversionResponse(const backend::ConversionResponse& r) const;
};

// The HTTP-style status a failed query reports when its handler set none:
// walking the error and what it wraps, the first timeout gives 504, a
// permission error 401, a URL, network-operation or refused-connection error
// 502; otherwise 500.
int StatusFromDataError(const base::Error& err);

}  // namespace runtime::backend
