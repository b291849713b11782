// Message-to-record conversion: turns a decoded request message into the
// record a handler receives. Handlers never see protocol messages.
//
// A request without its context (or a query without its time range, and so
// on) is converted as if the missing part were empty: the conversion never
// fails, and the call's handler decides what an empty context means.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginv2/backend.pb.h"
#include "runtime/backend/admission.h"
#include "runtime/backend/call_resource.h"
#include "runtime/backend/check_health.h"
#include "runtime/backend/collect_metrics.h"
#include "runtime/backend/conversion.h"
#include "runtime/backend/data.h"
#include "runtime/backend/plugin_context.h"
#include "runtime/backend/stream_calls.h"

namespace runtime::backend {

// Stateless; one operation per message, named after it. Records own copies
// of the message's maps and bytes, so the message may go once converted.
class ConvertFromProtobuf {
 public:
  backend::PluginContext PluginContext(const pluginv2::PluginContext& msg) const;
  std::shared_ptr<backend::User> User(const pluginv2::User* msg) const;
  std::shared_ptr<settings::AppInstanceSettings> AppInstanceSettings(
      const pluginv2::AppInstanceSettings* msg) const;
  // `plugin_id` becomes the settings' Type: the host does not send it.
  std::shared_ptr<settings::DataSourceInstanceSettings> DataSourceInstanceSettings(
      const pluginv2::DataSourceInstanceSettings* msg, const std::string& plugin_id) const;
  // None for an empty text or one that does not parse; never an error.
  std::shared_ptr<const useragent::UserAgent> UserAgent(std::string_view text) const;

  backend::CallResourceRequest CallResourceRequest(const pluginv2::CallResourceRequest& msg) const;
  backend::CheckHealthRequest CheckHealthRequest(const pluginv2::CheckHealthRequest& msg) const;
  backend::CollectMetricsRequest CollectMetricsRequest(
      const pluginv2::CollectMetricsRequest& msg) const;

  backend::TimeRange TimeRange(const pluginv2::TimeRange& msg) const;
  backend::DataQuery DataQuery(const pluginv2::DataQuery& msg) const;
  // None for an absent message.
  std::optional<backend::DataQuery> DataQuery(const pluginv2::DataQuery* msg) const;
  backend::QueryDataRequest QueryDataRequest(const pluginv2::QueryDataRequest& msg) const;
  backend::QueryChunkedDataRequest QueryChunkedDataRequest(
      const pluginv2::QueryChunkedDataRequest& msg) const;

  backend::SubscribeStreamRequest SubscribeStreamRequest(
      const pluginv2::SubscribeStreamRequest& msg) const;
  backend::PublishStreamRequest PublishStreamRequest(
      const pluginv2::PublishStreamRequest& msg) const;
  backend::RunStreamRequest RunStreamRequest(const pluginv2::RunStreamRequest& msg) const;

  backend::AdmissionRequest AdmissionRequest(const pluginv2::AdmissionRequest& msg) const;
  backend::ConversionRequest ConversionRequest(const pluginv2::ConversionRequest& msg) const;
};

}  // namespace runtime::backend
