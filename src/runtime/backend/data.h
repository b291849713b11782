// Records of data queries: the queries a host sends for a panel or an alert,
// and the frames or errors a handler answers each with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/header.h"
#include "runtime/backend/forwarded_headers.h"
#include "runtime/backend/plugin_context.h"
#include "runtime/backend/settings/epoch_ms.h"
#include "runtime/status/source.h"

namespace runtime::backend {

struct TimeRange {
  settings::Time From{};
  settings::Time To{};

  settings::Time::duration Duration() const { return To - From; }
};

struct DataQuery {
  std::string RefID{};
  std::string QueryType{};
  int64_t MaxDataPoints = 0;
  std::chrono::milliseconds Interval{0};
  backend::TimeRange TimeRange{};
  // The query itself: one JSON document, passed through.
  std::string JSON{};
};

// How frames are encoded on the wire.
enum class DataFrameFormat : int { kArrow = 0, kJSON = 1 };

// A data frame as this runtime carries it. The columnar frame model and its
// Arrow and JSON encodings are not part of this runtime: a handler that
// answers data queries hands over each frame already encoded, in the format
// the request asked for, and the conversion passes the bytes through. A real
// frame encoder plugs in where the conversion reads `Encoded`.
struct Frame {
  // The query the frame answers; the conversion fills it in when empty.
  std::string RefID{};
  std::string Encoded{};
};

struct DataResponse {
  // A null entry is a fault of the handler and fails the conversion.
  std::vector<std::shared_ptr<Frame>> Frames{};
  base::Error Error{};
  // HTTP-style status; only 100 to 599 counts as set.
  int Status = 0;
  status::Source ErrorSource{};
};

// True for HTTP-style statuses 100 to 599.
inline bool IsValidDataStatus(int status) { return status >= 100 && status <= 599; }

struct QueryDataResponse {
  // By the reference ID of the query answered.
  std::map<std::string, DataResponse> Responses{};
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

struct QueryDataRequest : ForwardedHeaderAccessors<QueryDataRequest> {
  backend::PluginContext PluginContext{};
  ForwardedHeaderMap Headers{};
  std::vector<DataQuery> Queries{};
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

// The same request, answered as a stream of frame pieces.
struct QueryChunkedDataRequest : ForwardedHeaderAccessors<QueryChunkedDataRequest> {
  backend::PluginContext PluginContext{};
  ForwardedHeaderMap Headers{};
  std::vector<DataQuery> Queries{};
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

// The answer of a query conversion handler: the converted queries, in order.
struct QueryConversionResponse {
  std::vector<DataQuery> Queries{};
};

}  // namespace runtime::backend
