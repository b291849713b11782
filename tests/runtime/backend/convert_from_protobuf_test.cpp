/*
 * Checks how protobuf messages from the plugin protocol become the backend's own request and
 * settings types. Most tests fill a message, often starting from ContextMessage, convert it with
 * ConvertFromProtobuf and compare the fields. Besides plain copying they pin down what happens to
 * parts that are absent: optional objects become null, while a request without a plugin context
 * still converts. They also fix how headers are looked up and where values that are not in a
 * message come from.
 */
#include "runtime/backend/convert_from_protobuf.h"

#include <gtest/gtest.h>

#include <chrono>

namespace runtime::backend {
namespace {

using std::chrono::milliseconds;

// Fills just the plain fields of a context. User, settings, host configuration and user agent stay
// unset, so a test that needs one adds it and the others show how absence is handled.
pluginv2::PluginContext ContextMessage() {
  pluginv2::PluginContext pc;
  pc.set_orgid(7);
  pc.set_pluginid("nimbrel-app");
  pc.set_pluginversion("1.2.3");
  pc.set_apiversion("v1");
  // The trailing underscore comes from the protobuf generator, because namespace is a C++ keyword.
  pc.set_namespace_("default");
  return pc;
}

TEST(ConvertPluginContextTest, AbsentObjectsStayAbsent) {
  const auto pc = ConvertFromProtobuf().PluginContext(ContextMessage());
  EXPECT_EQ(pc.OrgID, 7);
  EXPECT_EQ(pc.PluginID, "nimbrel-app");
  EXPECT_EQ(pc.PluginVersion, "1.2.3");
  EXPECT_EQ(pc.APIVersion, "v1");
  EXPECT_EQ(pc.Namespace, "default");
  // An unset submessage turns into a null pointer rather than an object with default values, so
  // callers can tell the two apart.
  EXPECT_EQ(pc.User, nullptr);
  EXPECT_EQ(pc.AppInstanceSettings, nullptr);
  EXPECT_EQ(pc.DataSourceInstanceSettings, nullptr);
  EXPECT_EQ(pc.UserAgent, nullptr);
  // The host configuration is always there, even over an empty map.
  ASSERT_NE(pc.HalvernConfig, nullptr);
  EXPECT_EQ(pc.HalvernConfig->Get("HV_APP_URL"), "");
}

TEST(ConvertPluginContextTest, PresentObjectsAreConverted) {
  pluginv2::PluginContext msg = ContextMessage();
  // Calling mutable_user creates the submessage and marks it as present, which is what makes the
  // converted pointer non-null.
  msg.mutable_user()->set_login("admin");
  msg.mutable_user()->set_email("a@example.com");
  msg.mutable_user()->set_role("Editor");
  auto* app = msg.mutable_appinstancesettings();
  app->set_jsondata(R"({"x":1})");
  (*app->mutable_decryptedsecurejsondata())["token"] = "s3cret";
  // The value ends in 123 ms, so a conversion that cut the time to whole seconds would be caught
  // by the comparison below.
  app->set_lastupdatedms(1700000000123);
  // Differs from the v1 of the context on purpose of the check below: the settings' version has to
  // come from their own message.
  app->set_apiversion("v0");
  auto* ds = msg.mutable_datasourceinstancesettings();
  ds->set_id(9);
  ds->set_uid("ds-uid");
  ds->set_name("Prom");
  ds->set_url("http://prom");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("bob");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "pw";
  (*msg.mutable_halvernconfig())["HV_APP_URL"] = "http://host/";
  msg.set_useragent("Halvern/10.4.0-pre (linux; amd64)");

  const auto pc = ConvertFromProtobuf().PluginContext(msg);
  ASSERT_NE(pc.User, nullptr);
  EXPECT_EQ(pc.User->Login, "admin");
  EXPECT_EQ(pc.User->Name, "");
  EXPECT_EQ(pc.User->Email, "a@example.com");
  EXPECT_EQ(pc.User->Role, "Editor");

  ASSERT_NE(pc.AppInstanceSettings, nullptr);
  EXPECT_EQ(pc.AppInstanceSettings->JSONData, R"({"x":1})");
  EXPECT_EQ(pc.AppInstanceSettings->DecryptedSecureJSONData.at("token"), "s3cret");
  EXPECT_EQ(pc.AppInstanceSettings->Updated, settings::TimeFromEpochMS(1700000000123));
  // The kind is not a field set on the message; it follows from which settings type was converted.
  EXPECT_EQ(pc.AppInstanceSettings->GVK().Kind, "AppInstanceSettings");
  EXPECT_EQ(pc.AppInstanceSettings->GVK().Version, "v0");

  ASSERT_NE(pc.DataSourceInstanceSettings, nullptr);
  const auto& dsr = *pc.DataSourceInstanceSettings;
  EXPECT_EQ(dsr.Type, "nimbrel-app");  // not on the wire: the context's plugin ID
  EXPECT_EQ(dsr.ID, 9);
  EXPECT_EQ(dsr.UID, "ds-uid");
  EXPECT_EQ(dsr.Name, "Prom");
  EXPECT_EQ(dsr.URL, "http://prom");
  EXPECT_TRUE(dsr.BasicAuthEnabled);
  EXPECT_EQ(dsr.BasicAuthUser, "bob");
  EXPECT_EQ(dsr.DecryptedSecureJSONData.at("password"), "pw");
  EXPECT_EQ(dsr.Updated, settings::Time{});  // lastUpdatedMS 0 is the epoch
  EXPECT_EQ(dsr.GVK().Kind, "DataSourceInstanceSettings");

  EXPECT_EQ(pc.HalvernConfig->Get("HV_APP_URL"), "http://host/");
  ASSERT_NE(pc.UserAgent, nullptr);
  // The version is the part between the slash and the space, with the pre-release suffix kept.
  EXPECT_EQ(pc.UserAgent->HalvernVersion(), "10.4.0-pre");
}

// A user agent that cannot be parsed leaves a null pointer and does not fail the conversion of the
// context.
TEST(ConvertPluginContextTest, UnusableUserAgentIsDropped) {
  // The second text names another product. The third has the accepted shape, but its version has
  // two parts where 10.4.0-pre in the test above has three.
  for (const char* text : {"", "curl/8.0", "Halvern/10.4 (linux; amd64)"}) {
    pluginv2::PluginContext msg = ContextMessage();
    msg.set_useragent(text);
    EXPECT_EQ(ConvertFromProtobuf().PluginContext(msg).UserAgent, nullptr) << text;
  }
}

TEST(ConvertFromProtobufTest, AbsentSettingsMessagesGiveNone) {
  ConvertFromProtobuf convert;
  // The plugin ID passed along does not bring a settings object into being when the message itself
  // is absent.
  EXPECT_EQ(convert.DataSourceInstanceSettings(nullptr, "x"), nullptr);
  EXPECT_EQ(convert.AppInstanceSettings(nullptr), nullptr);
  EXPECT_EQ(convert.User(nullptr), nullptr);
  // A query is returned by value in an optional, so its absence is nullopt and not a null pointer.
  // The cast gives the null the message's pointer type.
  EXPECT_EQ(convert.DataQuery(static_cast<const pluginv2::DataQuery*>(nullptr)), std::nullopt);
}

// Header names are kept exactly as sent: accept and Accept remain two entries, and the values of
// one name keep their order. X-Empty is created by the map access alone and must survive with an
// empty list.
TEST(ConvertCallResourceRequestTest, KeepsHeaderKeysAndValues) {
  pluginv2::CallResourceRequest msg;
  *msg.mutable_plugincontext() = ContextMessage();
  msg.set_path("services/prometheus/resources");
  msg.set_method("GET");
  msg.set_url("/x?region=eu-west-1");
  msg.set_body("b");
  (*msg.mutable_headers())["accept"].add_values("text/plain");
  (*msg.mutable_headers())["Accept"].add_values("application/json");
  (*msg.mutable_headers())["Accept"].add_values("*/*");
  (*msg.mutable_headers())["X-Empty"];

  const auto req = ConvertFromProtobuf().CallResourceRequest(msg);
  EXPECT_EQ(req.PluginContext.PluginID, "nimbrel-app");
  EXPECT_EQ(req.Path, "services/prometheus/resources");
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.URL, "/x?region=eu-west-1");
  EXPECT_EQ(req.Body, "b");
  // Comparing the whole map also catches entries that were merged, dropped or added.
  const HeaderListMap want = {
      {"accept", {"text/plain"}},
      {"Accept", {"application/json", "*/*"}},
      {"X-Empty", {}},
  };
  EXPECT_EQ(req.Headers, want);
}

// A request whose context was never set gets a context with default fields. Its host configuration
// is still non-null, so handlers can use it without a check.
TEST(ConvertCallResourceRequestTest, MissingContextIsTakenAsEmpty) {
  pluginv2::CallResourceRequest msg;
  msg.set_path("p");
  const auto req = ConvertFromProtobuf().CallResourceRequest(msg);
  EXPECT_EQ(req.PluginContext.PluginID, "");
  EXPECT_EQ(req.PluginContext.User, nullptr);
  ASSERT_NE(req.PluginContext.HalvernConfig, nullptr);
  EXPECT_TRUE(req.Headers.empty());
}

TEST(ConvertFromProtobufTest, HealthAndMetricsRequests) {
  pluginv2::CheckHealthRequest msg;
  *msg.mutable_plugincontext() = ContextMessage();
  // Converted before a header is added, so this covers the request without headers and the same
  // message is used again below.
  const auto bare = ConvertFromProtobuf().CheckHealthRequest(msg);
  EXPECT_TRUE(bare.Headers.empty());
  EXPECT_EQ(bare.PluginContext.OrgID, 7);

  (*msg.mutable_headers())["http_X-Trace"] = "t1";
  // The header is stored as http_X-Trace but asked for as x-trace: the lookup supplies the http_
  // prefix and ignores case.
  EXPECT_EQ(ConvertFromProtobuf().CheckHealthRequest(msg).GetHTTPHeader("x-trace"), "t1");

  pluginv2::CollectMetricsRequest metrics;
  *metrics.mutable_plugincontext() = ContextMessage();
  EXPECT_EQ(ConvertFromProtobuf().CollectMetricsRequest(metrics).PluginContext.OrgID, 7);
}

TEST(ConvertFromProtobufTest, QueryRequests) {
  pluginv2::QueryDataRequest msg;
  *msg.mutable_plugincontext() = ContextMessage();
  // JSON is chosen because it is not what an unset format gives; the chunked request further down
  // leaves the format out and gets Arrow.
  msg.set_format(pluginv2::JSON);
  (*msg.mutable_headers())["http_Authorization"] = "Bearer t";
  auto* a = msg.add_queries();
  a->set_refid("A");
  a->set_querytype("range");
  a->set_maxdatapoints(500);
  a->set_intervalms(15000);
  a->set_json(R"({"expr":"up"})");
  // From 1000 ms to 61000 ms is a range of 60000 ms, the duration expected below.
  a->mutable_timerange()->set_fromepochms(1000);
  a->mutable_timerange()->set_toepochms(61000);
  msg.add_queries()->set_refid("B");  // no time range: taken as the epoch

  const auto req = ConvertFromProtobuf().QueryDataRequest(msg);
  EXPECT_EQ(req.Format, DataFrameFormat::kJSON);
  EXPECT_EQ(req.GetHTTPHeader("Authorization"), "Bearer t");
  // Both queries must come through in order, including the second, which has nothing but its ref
  // ID.
  ASSERT_EQ(req.Queries.size(), 2u);
  const DataQuery& q = req.Queries[0];
  EXPECT_EQ(q.RefID, "A");
  EXPECT_EQ(q.QueryType, "range");
  EXPECT_EQ(q.MaxDataPoints, 500);
  EXPECT_EQ(q.Interval, milliseconds(15000));
  EXPECT_EQ(q.JSON, R"({"expr":"up"})");
  EXPECT_EQ(q.TimeRange.From, settings::TimeFromEpochMS(1000));
  EXPECT_EQ(q.TimeRange.Duration(), milliseconds(60000));
  EXPECT_EQ(req.Queries[1].RefID, "B");
  EXPECT_EQ(req.Queries[1].TimeRange.From, settings::Time{});

  // Neither context nor format is set here, so this covers the defaults of the chunked request as
  // well as its queries.
  pluginv2::QueryChunkedDataRequest chunked;
  chunked.add_queries()->set_refid("C");
  const auto creq = ConvertFromProtobuf().QueryChunkedDataRequest(chunked);
  ASSERT_EQ(creq.Queries.size(), 1u);
  EXPECT_EQ(creq.Queries[0].RefID, "C");
  EXPECT_EQ(creq.Format, DataFrameFormat::kArrow);
}

TEST(ConvertFromProtobufTest, StreamRequests) {
  pluginv2::RunStreamRequest msg;
  *msg.mutable_plugincontext() = ContextMessage();
  msg.set_path("live/x");
  msg.set_data(R"({"a":1})");
  const auto run = ConvertFromProtobuf().RunStreamRequest(msg);
  EXPECT_EQ(run.Path, "live/x");
  EXPECT_EQ(run.Data, R"({"a":1})");
  // No headers were set on the message, which gives an empty map.
  EXPECT_TRUE(run.Headers.empty());
  EXPECT_EQ(run.PluginContext.PluginID, "nimbrel-app");

  pluginv2::SubscribeStreamRequest sub;
  sub.set_path("s");
  (*sub.mutable_headers())["http_A"] = "1";
  EXPECT_EQ(ConvertFromProtobuf().SubscribeStreamRequest(sub).GetHTTPHeader("a"), "1");

  // Carries data alone, without a context or a path, and still converts.
  pluginv2::PublishStreamRequest pub;
  pub.set_data("d");
  EXPECT_EQ(ConvertFromProtobuf().PublishStreamRequest(pub).Data, "d");
}

TEST(ConvertFromProtobufTest, AdmissionAndConversionRequests) {
  pluginv2::AdmissionRequest adm;
  *adm.mutable_plugincontext() = ContextMessage();
  // Update is the case in which both an old and a new object make sense, so the two byte fields
  // get different values and a swap would show.
  adm.set_operation(pluginv2::AdmissionRequest::UPDATE);
  adm.mutable_kind()->set_group("g");
  adm.mutable_kind()->set_version("v1");
  adm.mutable_kind()->set_kind("Thing");
  adm.set_object_bytes("new");
  adm.set_old_object_bytes("old");
  const auto a = ConvertFromProtobuf().AdmissionRequest(adm);
  EXPECT_EQ(a.Operation, AdmissionOperation::kUpdate);
  EXPECT_EQ(a.Kind.Group, "g");
  EXPECT_EQ(a.Kind.Version, "v1");
  EXPECT_EQ(a.Kind.Kind, "Thing");
  EXPECT_EQ(a.ObjectBytes, "new");
  EXPECT_EQ(a.OldObjectBytes, "old");
  // Without a kind the kind is empty rather than a failure.
  EXPECT_EQ(ConvertFromProtobuf().AdmissionRequest(pluginv2::AdmissionRequest()).Kind.Kind, "");

  // The target version is a submessage of its own, with group and version but no kind.
  pluginv2::ConversionRequest conv;
  conv.set_uid("u");
  conv.mutable_target_version()->set_group("g");
  conv.mutable_target_version()->set_version("v2");
  auto* o1 = conv.add_objects();
  o1->set_raw("1");
  o1->set_content_type("application/json");
  // The second object has no content type. Its raw bytes must still arrive, and in second place.
  conv.add_objects()->set_raw("2");
  const auto c = ConvertFromProtobuf().ConversionRequest(conv);
  EXPECT_EQ(c.UID, "u");
  EXPECT_EQ(c.TargetVersion.Version, "v2");
  ASSERT_EQ(c.Objects.size(), 2u);
  EXPECT_EQ(c.Objects[0].Raw, "1");
  EXPECT_EQ(c.Objects[0].ContentType, "application/json");
  EXPECT_EQ(c.Objects[1].Raw, "2");
}

}  // namespace
}  // namespace runtime::backend
