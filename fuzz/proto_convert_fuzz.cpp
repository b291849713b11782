// Decodes arbitrary bytes as every request message the host can send and runs
// the conversion into records, plus the header accessors handlers use. Bytes
// that do not decode are skipped; whatever decodes (including a request with
// no context at all) must convert without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pluginv2/backend.pb.h"
#include "runtime/backend/convert_from_protobuf.h"
#include "runtime/backend/convert_to_protobuf.h"

namespace {

using runtime::backend::ConvertFromProtobuf;

template <class Msg>
bool Decode(const uint8_t* data, size_t size, Msg& msg) {
  // When parsing fails, `msg` may be partly filled, so callers use it only after a true result.
  return msg.ParseFromArray(data, static_cast<int>(size));
}

// Reads come first, then the changes. The header is set as "X-Fuzz" and deleted as "x-fuzz" to run
// the name handling with differing case, and "Cookie" is deleted whether or not the input carried
// it. Results are dropped: only a crash counts here.
template <class Rec>
void TouchHeaders(Rec& rec) {
  (void)rec.GetHTTPHeaders();
  (void)rec.GetHTTPHeader("Authorization");
  rec.SetHTTPHeader("X-Fuzz", "1");
  rec.DeleteHTTPHeader("x-fuzz");
  rec.DeleteHTTPHeader("Cookie");
}

// Either pointer may be null in a converted record, so each is tested before it is followed.
void TouchContext(const runtime::backend::PluginContext& pc) {
  if (pc.HalvernConfig != nullptr) (void)pc.HalvernConfig->Get("HV_APP_URL");
  if (pc.UserAgent != nullptr) (void)pc.UserAgent->String();
}

}  // namespace

// The same bytes are tried as each message type in turn, and one match does not end the search, so
// a single input can run several conversions. Each block has its own message and record, so
// nothing carries over between them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ConvertFromProtobuf convert;

  if (pluginv2::CallResourceRequest msg; Decode(data, size, msg)) {
    auto rec = convert.CallResourceRequest(msg);
    TouchContext(rec.PluginContext);
    TouchHeaders(rec);
  }
  if (pluginv2::CheckHealthRequest msg; Decode(data, size, msg)) {
    auto rec = convert.CheckHealthRequest(msg);
    TouchContext(rec.PluginContext);
    TouchHeaders(rec);
  }
  if (pluginv2::CollectMetricsRequest msg; Decode(data, size, msg)) {
    // The record is a temporary that lives until the full expression ends, so the context
    // reference stays valid throughout the call.
    TouchContext(convert.CollectMetricsRequest(msg).PluginContext);
  }
  if (pluginv2::QueryDataRequest msg; Decode(data, size, msg)) {
    auto rec = convert.QueryDataRequest(msg);
    TouchHeaders(rec);
    // The length is computed for each query's range just as it was converted, with no check on its
    // bounds beforehand.
    for (const auto& q : rec.Queries) (void)q.TimeRange.Duration();
  }
  if (pluginv2::QueryChunkedDataRequest msg; Decode(data, size, msg)) {
    auto rec = convert.QueryChunkedDataRequest(msg);
    TouchHeaders(rec);
  }
  if (pluginv2::SubscribeStreamRequest msg; Decode(data, size, msg)) {
    auto rec = convert.SubscribeStreamRequest(msg);
    TouchHeaders(rec);
  }
  if (pluginv2::PublishStreamRequest msg; Decode(data, size, msg)) {
    auto rec = convert.PublishStreamRequest(msg);
    TouchHeaders(rec);
  }
  if (pluginv2::RunStreamRequest msg; Decode(data, size, msg)) {
    auto rec = convert.RunStreamRequest(msg);
    TouchHeaders(rec);
  }
  if (pluginv2::AdmissionRequest msg; Decode(data, size, msg)) {
    TouchContext(convert.AdmissionRequest(msg).PluginContext);
  }
  if (pluginv2::ConversionRequest msg; Decode(data, size, msg)) {
    TouchContext(convert.ConversionRequest(msg).PluginContext);
  }
  return 0;
}
