/*
 * Copies decoded protobuf requests into the plain records that handlers receive. Every request
 * method goes through PluginContext, which in turn builds the user, app and data source parts from
 * their optional sub-messages. The query and stream requests leave their shared fields to two
 * templates, FillQueryRequest and FillStreamRequest. No state is kept between calls, so the order
 * of calls does not matter. Methods bear the names of the records they return, so inside them a
 * record type needs its `backend::` qualifier; the bare name would find the method.
 */
#include "runtime/backend/convert_from_protobuf.h"

#include <map>

namespace runtime::backend {
namespace {

// Protobuf's map has no defined iteration order; the copy is sorted by key and no longer depends
// on the message's lifetime.
std::map<std::string, std::string> CopyMap(
    const google::protobuf::Map<std::string, std::string>& in) {
  return std::map<std::string, std::string>(in.begin(), in.end());
}

// Serves the subscribe, publish and run messages, which have the same four accessors but no common
// typed base. The records can be passed as StreamRequest, so only the message type is a template
// parameter.
template <class Msg>
void FillStreamRequest(const ConvertFromProtobuf& convert, const Msg& msg, StreamRequest& out) {
  out.PluginContext = convert.PluginContext(msg.plugincontext());
  out.Path = msg.path();
  out.Data = msg.data();
  out.Headers = CopyMap(msg.headers());
}

// Both parameters are templates because the two query records declare these fields separately
// instead of inheriting them. A field added to one record but not to the other stops this from
// compiling.
template <class Msg, class Rec>
void FillQueryRequest(const ConvertFromProtobuf& convert, const Msg& msg, Rec& out) {
  out.PluginContext = convert.PluginContext(msg.plugincontext());
  out.Headers = CopyMap(msg.headers());
  out.Queries.reserve(msg.queries_size());
  // Queries keep the order of the message. Passing a reference selects the DataQuery overload that
  // returns a plain record, not the optional one.
  for (const auto& q : msg.queries()) out.Queries.push_back(convert.DataQuery(q));
  // The cast relies on both enums numbering the formats alike (0 Arrow, 1 JSON) and checks
  // nothing. An unknown number, say 7, is carried in the record and is refused only when
  // ConvertToProtobuf converts a response with it.
  out.Format = static_cast<DataFrameFormat>(msg.format());
}

}  // namespace

// Null stands for "no user" and stays null, so a handler can tell an absent user from one whose
// fields are all empty.
std::shared_ptr<backend::User> ConvertFromProtobuf::User(const pluginv2::User* msg) const {
  if (msg == nullptr) return nullptr;
  // The values are positional: their order must match the one backend::User expects. A swap of two
  // strings would still compile.
  return std::make_shared<backend::User>(
      backend::User{msg->login(), msg->name(), msg->email(), msg->role()});
}

// Null in, null out, as for User. The decrypted settings are copied into the record, so they live
// as long as the last holder of the returned pointer.
std::shared_ptr<settings::AppInstanceSettings> ConvertFromProtobuf::AppInstanceSettings(
    const pluginv2::AppInstanceSettings* msg) const {
  if (msg == nullptr) return nullptr;
  auto out = std::make_shared<settings::AppInstanceSettings>();
  out->JSONData = msg->jsondata();
  out->DecryptedSecureJSONData = CopyMap(msg->decryptedsecurejsondata());
  out->Updated = settings::TimeFromEpochMS(msg->lastupdatedms());
  out->APIVersion = msg->apiversion();
  return out;
}

std::shared_ptr<settings::DataSourceInstanceSettings>
ConvertFromProtobuf::DataSourceInstanceSettings(const pluginv2::DataSourceInstanceSettings* msg,
                                                const std::string& plugin_id) const {
  if (msg == nullptr) return nullptr;
  auto out = std::make_shared<settings::DataSourceInstanceSettings>();
  out->ID = msg->id();
  out->UID = msg->uid();
  // The message has no type field to read, so the type is the ID of the plugin, which
  // PluginContext passes from the same message.
  out->Type = plugin_id;
  out->Name = msg->name();
  out->URL = msg->url();
  out->User = msg->user();
  out->Database = msg->database();
  out->BasicAuthEnabled = msg->basicauthenabled();
  out->BasicAuthUser = msg->basicauthuser();
  out->JSONData = msg->jsondata();
  out->DecryptedSecureJSONData = CopyMap(msg->decryptedsecurejsondata());
  out->Updated = settings::TimeFromEpochMS(msg->lastupdatedms());
  out->APIVersion = msg->apiversion();
  return out;
}

// Text that is empty and text that fails to parse both end as null, so a malformed user agent does
// not fail the request. Whoever reads the field has to check it for null.
std::shared_ptr<const useragent::UserAgent> ConvertFromProtobuf::UserAgent(
    std::string_view text) const {
  if (text.empty()) return nullptr;
  auto parsed = useragent::UserAgent::Parse(text);
  if (!parsed) return nullptr;
  return std::make_shared<const useragent::UserAgent>(std::move(*parsed));
}

backend::PluginContext ConvertFromProtobuf::PluginContext(
    const pluginv2::PluginContext& msg) const {
  backend::PluginContext out;
  out.OrgID = msg.orgid();
  out.PluginID = msg.pluginid();
  out.PluginVersion = msg.pluginversion();
  // An absent sub-message must be tested with has_user(): protobuf's user() would return a default
  // instance, and the record would then hold a non-null user with empty fields. The two settings
  // below follow the same rule.
  out.User = User(msg.has_user() ? &msg.user() : nullptr);
  out.AppInstanceSettings =
      AppInstanceSettings(msg.has_appinstancesettings() ? &msg.appinstancesettings() : nullptr);
  out.DataSourceInstanceSettings = DataSourceInstanceSettings(
      msg.has_datasourceinstancesettings() ? &msg.datasourceinstancesettings() : nullptr,
      msg.pluginid());
  out.HalvernConfig = config::NewHalvernCfg(CopyMap(msg.halvernconfig()));
  out.UserAgent = UserAgent(msg.useragent());
  out.APIVersion = msg.apiversion();
  // Protobuf appends the underscore because `namespace` is a C++ keyword.
  out.Namespace = msg.namespace_();
  return out;
}

backend::CallResourceRequest ConvertFromProtobuf::CallResourceRequest(
    const pluginv2::CallResourceRequest& msg) const {
  backend::CallResourceRequest out;
  // Each header carries a list of values, kept in order. Indexing creates the entry first, so a
  // header with an empty list still appears in the record.
  for (const auto& [key, list] : msg.headers()) {
    out.Headers[key].assign(list.values().begin(), list.values().end());
  }
  out.PluginContext = PluginContext(msg.plugincontext());
  out.Path = msg.path();
  out.Method = msg.method();
  out.URL = msg.url();
  out.Body = msg.body();
  return out;
}

backend::CheckHealthRequest ConvertFromProtobuf::CheckHealthRequest(
    const pluginv2::CheckHealthRequest& msg) const {
  backend::CheckHealthRequest out;
  out.PluginContext = PluginContext(msg.plugincontext());
  out.Headers = CopyMap(msg.headers());
  return out;
}

backend::CollectMetricsRequest ConvertFromProtobuf::CollectMetricsRequest(
    const pluginv2::CollectMetricsRequest& msg) const {
  return backend::CollectMetricsRequest{PluginContext(msg.plugincontext())};
}

// Both bounds are milliseconds since the Unix epoch. When a query has no time range, protobuf
// supplies a default message, so both bounds are converted from 0 and the range has zero length.
backend::TimeRange ConvertFromProtobuf::TimeRange(const pluginv2::TimeRange& msg) const {
  return backend::TimeRange{settings::TimeFromEpochMS(msg.fromepochms()),
                            settings::TimeFromEpochMS(msg.toepochms())};
}

backend::DataQuery ConvertFromProtobuf::DataQuery(const pluginv2::DataQuery& msg) const {
  backend::DataQuery out;
  out.RefID = msg.refid();
  out.QueryType = msg.querytype();
  out.MaxDataPoints = msg.maxdatapoints();
  // The wire value is a plain count of milliseconds: 15000 becomes an interval of 15 seconds.
  out.Interval = std::chrono::milliseconds(msg.intervalms());
  out.TimeRange = TimeRange(msg.timerange());
  out.JSON = msg.json();
  return out;
}

// Exists for callers whose query is optional. The dereferenced call picks the reference overload
// above, so it does not recurse.
std::optional<backend::DataQuery> ConvertFromProtobuf::DataQuery(
    const pluginv2::DataQuery* msg) const {
  if (msg == nullptr) return std::nullopt;
  return DataQuery(*msg);
}

backend::QueryDataRequest ConvertFromProtobuf::QueryDataRequest(
    const pluginv2::QueryDataRequest& msg) const {
  backend::QueryDataRequest out;
  FillQueryRequest(*this, msg, out);
  return out;
}

backend::QueryChunkedDataRequest ConvertFromProtobuf::QueryChunkedDataRequest(
    const pluginv2::QueryChunkedDataRequest& msg) const {
  backend::QueryChunkedDataRequest out;
  FillQueryRequest(*this, msg, out);
  return out;
}

backend::SubscribeStreamRequest ConvertFromProtobuf::SubscribeStreamRequest(
    const pluginv2::SubscribeStreamRequest& msg) const {
  backend::SubscribeStreamRequest out;
  FillStreamRequest(*this, msg, out);
  return out;
}

backend::PublishStreamRequest ConvertFromProtobuf::PublishStreamRequest(
    const pluginv2::PublishStreamRequest& msg) const {
  backend::PublishStreamRequest out;
  FillStreamRequest(*this, msg, out);
  return out;
}

backend::RunStreamRequest ConvertFromProtobuf::RunStreamRequest(
    const pluginv2::RunStreamRequest& msg) const {
  backend::RunStreamRequest out;
  FillStreamRequest(*this, msg, out);
  return out;
}

backend::AdmissionRequest ConvertFromProtobuf::AdmissionRequest(
    const pluginv2::AdmissionRequest& msg) const {
  backend::AdmissionRequest out;
  out.PluginContext = PluginContext(msg.plugincontext());
  // Unchecked cast, as with the data frame format: the numbers of both enums must agree, and a
  // value unknown to AdmissionOperation passes through to the handler.
  out.Operation = static_cast<AdmissionOperation>(msg.operation());
  out.Kind =
      settings::GroupVersionKind{msg.kind().group(), msg.kind().version(), msg.kind().kind()};
  // Both objects are copied as raw bytes without being parsed; an object missing from the message
  // becomes an empty string.
  out.ObjectBytes = msg.object_bytes();
  out.OldObjectBytes = msg.old_object_bytes();
  return out;
}

backend::ConversionRequest ConvertFromProtobuf::ConversionRequest(
    const pluginv2::ConversionRequest& msg) const {
  backend::ConversionRequest out;
  out.PluginContext = PluginContext(msg.plugincontext());
  out.UID = msg.uid();
  // If the message names no target version, group and version are both empty strings.
  out.TargetVersion =
      settings::GroupVersion{msg.target_version().group(), msg.target_version().version()};
  out.Objects.reserve(msg.objects_size());
  for (const auto& o : msg.objects()) out.Objects.push_back(RawObject{o.raw(), o.content_type()});
  return out;
}

}  // namespace runtime::backend
