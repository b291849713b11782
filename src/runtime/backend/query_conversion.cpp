/*
 * Translates between raw JSON objects and the backend's query types, with the protobuf message as
 * the step between: JSON is parsed into a message and then converted, and the way back runs in
 * reverse.
 */
#include "runtime/backend/query_conversion.h"

#include <google/protobuf/util/json_util.h>

#include "base/format.h"
#include "runtime/backend/convert_from_protobuf.h"
#include "runtime/backend/convert_to_protobuf.h"

namespace runtime::backend {

base::Result<QueryDataRequest> QueryDataRequestFromObject(const RawObject& object,
                                                          const PluginContext& plugin_context) {
  // The comparison is exact, so "application/json; charset=utf-8" is refused too.
  if (object.ContentType != kJSONContentType) {
    return base::Fail(base::Errorf("unsupported content type %s", object.ContentType));
  }
  pluginv2::QueryDataRequest msg;
  // With the default options a field the message does not define is an error.
  const auto status = google::protobuf::util::JsonStringToMessage(object.Raw, &msg);
  if (!status.ok()) {
    return base::Fail(
        base::Errorf("unmarshal: %w", base::Error::New(std::string(status.message()))));
  }
  QueryDataRequest req = ConvertFromProtobuf().QueryDataRequest(msg);
  // Set after the conversion, so the caller's context replaces one carried in the JSON.
  req.PluginContext = plugin_context;
  return req;
}

base::Result<RawObject> DataQueryToObject(const DataQuery& query) {
  std::string json;
  const auto status =
      google::protobuf::util::MessageToJsonString(ConvertToProtobuf().DataQuery(query), &json);
  if (!status.ok()) {
    return base::Fail(base::Errorf("marshal: %w", base::Error::New(std::string(status.message()))));
  }
  return RawObject{.Raw = std::move(json), .ContentType = kJSONContentType};
}

}  // namespace runtime::backend
