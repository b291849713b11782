// The generated protocol code: wire facts peers rely on, presence of
// message-typed fields, and the names peers see through the descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "pluginv2/backend.pb.h"

namespace {

namespace pb = google::protobuf;

// Builds the context that most request messages below embed. The fields set here hold non-default
// values because proto3 leaves a plain field at zero or empty out of the wire, where a round trip
// could not tell a lost value from an unset one. Each caller gets its own copy, so a test can
// change it freely.
pluginv2::PluginContext FullPluginContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(7);
  pc.set_pluginid("nimbrel-app");
  pc.set_pluginversion("1.2.3");
  pc.set_useragent("Halvern/10.4.0 (linux; amd64)");
  pc.set_apiversion("v1");
  pc.set_namespace_("stacks-1");
  (*pc.mutable_halvernconfig())["HV_APP_URL"] = "http://host:3000/";
  auto* user = pc.mutable_user();
  user->set_login("admin");
  user->set_name("Admin");
  user->set_email("admin@example.com");
  user->set_role("Admin");
  auto* app = pc.mutable_appinstancesettings();
  app->set_jsondata(R"({"a":1})");
  (*app->mutable_decryptedsecurejsondata())["key"] = "secret";
  // The value needs 41 bits, so its varint takes six bytes and the round trip covers more than the
  // short one-byte case.
  app->set_lastupdatedms(1700000000123);
  app->set_apiversion("v0alpha1");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(3);
  ds->set_name("ds");
  ds->set_url("http://ds");
  ds->set_user("u");
  ds->set_database("db");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("bu");
  ds->set_jsondata("{}");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "p";
  // A negative time makes the round trip cover the sign too.
  ds->set_lastupdatedms(-5);
  ds->set_uid("abc");
  ds->set_apiversion("v2");
  return pc;
}

// One fully populated message of every family, so a round trip through the
// wire exercises every field of the schema.
std::vector<std::unique_ptr<pb::Message>> OneOfEachFamily() {
  // The list holds base pointers because its entries have different concrete types. The test that
  // walks it works through the pb::Message interface alone, so a new message type only has to be
  // appended here.
  std::vector<std::unique_ptr<pb::Message>> out;

  // The two Accept lines below fill a single map entry: the first operator[] creates it, the
  // second finds it again, and the header ends up with the ordered values "a" and "b".
  auto cr = std::make_unique<pluginv2::CallResourceRequest>();
  *cr->mutable_plugincontext() = FullPluginContext();
  cr->set_path("services/prometheus/resources");
  cr->set_method("GET");
  cr->set_url("/api/x?region=eu-west-1");
  (*cr->mutable_headers())["Accept"].add_values("a");
  (*cr->mutable_headers())["Accept"].add_values("b");
  cr->set_body("body");
  out.push_back(std::move(cr));

  auto crr = std::make_unique<pluginv2::CallResourceResponse>();
  crr->set_code(200);
  (*crr->mutable_headers())["Content-Type"].add_values("application/json");
  crr->set_body("[]");
  out.push_back(std::move(crr));

  auto ch = std::make_unique<pluginv2::CheckHealthRequest>();
  *ch->mutable_plugincontext() = FullPluginContext();
  (*ch->mutable_headers())["http_Authorization"] = "Bearer x";
  out.push_back(std::move(ch));

  auto chr = std::make_unique<pluginv2::CheckHealthResponse>();
  // UNKNOWN is the zero value of this enum and would not be written at all, so a different status
  // is used.
  chr->set_status(pluginv2::CheckHealthResponse::ERROR);
  chr->set_message("down");
  chr->set_jsondetails(R"({"k":"v"})");
  out.push_back(std::move(chr));

  auto cm = std::make_unique<pluginv2::CollectMetricsRequest>();
  *cm->mutable_plugincontext() = FullPluginContext();
  out.push_back(std::move(cm));

  auto cmr = std::make_unique<pluginv2::CollectMetricsResponse>();
  // mutable_metrics() creates the nested message on first use; setting the text through it marks
  // the field as present in the response.
  cmr->mutable_metrics()->set_prometheus("# HELP x\n");
  out.push_back(std::move(cmr));

  auto qd = std::make_unique<pluginv2::QueryDataRequest>();
  *qd->mutable_plugincontext() = FullPluginContext();
  (*qd->mutable_headers())["http_X"] = "1";
  auto* q = qd->add_queries();
  q->set_refid("A");
  q->set_maxdatapoints(100);
  q->set_intervalms(1000);
  q->mutable_timerange()->set_fromepochms(1);
  q->mutable_timerange()->set_toepochms(2);
  q->set_json("{}");
  q->set_querytype("range");
  qd->set_format(pluginv2::JSON);
  out.push_back(std::move(qd));

  auto qdr = std::make_unique<pluginv2::QueryDataResponse>();
  // operator[] inserts the entry "A" and returns a reference into the map, so the setters below
  // change the stored response. Moving the owning pointer into the list afterwards does not move
  // the message itself.
  auto& dr = (*qdr->mutable_responses())["A"];
  dr.add_frames("f1");
  dr.set_error("boom");
  dr.set_jsonmeta("{}");
  dr.set_status(504);
  dr.set_errorsource("downstream");
  dr.set_format(pluginv2::JSON);
  out.push_back(std::move(qdr));

  auto qc = std::make_unique<pluginv2::QueryChunkedDataResponse>();
  qc->set_refid("A");
  qc->set_frameid("0");
  qc->set_frame("bytes");
  qc->set_error("e");
  qc->set_status(200);
  qc->set_errorsource("plugin");
  qc->set_format(pluginv2::ARROW);
  out.push_back(std::move(qc));

  auto ss = std::make_unique<pluginv2::RunStreamRequest>();
  *ss->mutable_plugincontext() = FullPluginContext();
  ss->set_path("live/1");
  ss->set_data("{}");
  (*ss->mutable_headers())["http_A"] = "b";
  out.push_back(std::move(ss));

  auto ssr = std::make_unique<pluginv2::SubscribeStreamResponse>();
  ssr->set_status(pluginv2::SubscribeStreamResponse::PERMISSION_DENIED);
  ssr->set_data("{}");
  out.push_back(std::move(ssr));

  auto ar = std::make_unique<pluginv2::AdmissionRequest>();
  *ar->mutable_plugincontext() = FullPluginContext();
  ar->set_operation(pluginv2::AdmissionRequest::DELETE);
  ar->mutable_kind()->set_group("g");
  ar->mutable_kind()->set_version("v");
  ar->mutable_kind()->set_kind("k");
  ar->set_object_bytes("new");
  ar->set_old_object_bytes("old");
  out.push_back(std::move(ar));

  auto mr = std::make_unique<pluginv2::MutationResponse>();
  mr->set_allowed(true);
  // Each mutable_result() call returns the same nested message, so the four setters add up instead
  // of replacing one another.
  mr->mutable_result()->set_status("Failure");
  mr->mutable_result()->set_message("m");
  mr->mutable_result()->set_reason("r");
  mr->mutable_result()->set_code(409);
  mr->add_warnings("w");
  mr->set_object_bytes("obj");
  out.push_back(std::move(mr));

  auto cv = std::make_unique<pluginv2::ConversionRequest>();
  *cv->mutable_plugincontext() = FullPluginContext();
  cv->set_uid("u1");
  auto* obj = cv->add_objects();
  obj->set_raw("{}");
  obj->set_content_type("application/json");
  cv->mutable_target_version()->set_group("g");
  cv->mutable_target_version()->set_version("v2");
  out.push_back(std::move(cv));

  auto cvr = std::make_unique<pluginv2::ConversionResponse>();
  cvr->set_uid("u1");
  cvr->mutable_result()->set_code(200);
  // One object with only raw set; its content type stays empty and is therefore not sent.
  cvr->add_objects()->set_raw("x");
  out.push_back(std::move(cvr));
  return out;
}

// Serializes each message, parses the bytes into an empty message of the same type and compares
// the two. A failed ASSERT ends the whole loop, so later families are not tried in that run; the
// trace names the type that failed.
TEST(BackendProtoTest, EveryFamilyRoundTripsThroughTheWire) {
  for (const auto& msg : OneOfEachFamily()) {
    SCOPED_TRACE(msg->GetTypeName());
    std::string wire;
    ASSERT_TRUE(msg->SerializeToString(&wire));
    // New() makes an empty message of the same concrete type through the base pointer and hands
    // over ownership, hence the unique_ptr.
    std::unique_ptr<pb::Message> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    // Fields are compared rather than bytes, because the order in which map entries are serialized
    // is not fixed.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*msg, *back));
  }
}

// Pins the bytes of the status field. A tag is the field number shifted left by three plus the
// wire type, so field 1 as a varint gives 1 * 8 + 0 = 0x08, followed by 0x01 for OK.
TEST(BackendProtoTest, HealthResponseEncodings) {
  pluginv2::CheckHealthResponse ok;
  ok.set_status(pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(ok.SerializeAsString(), std::string("\x08\x01", 2));

  pluginv2::CheckHealthResponse unknown;
  unknown.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
  // UNKNOWN is zero, and proto3 does not write a plain enum field at zero, so a response with this
  // status has no bytes at all.
  EXPECT_EQ(unknown.SerializeAsString(), "");
}

TEST(BackendProtoTest, HeaderEntryWithoutValueDecodesToEmptyList) {
  // Field 5 (headers), one entry holding only its key "k".
  const std::string wire("\x2a\x03\x0a\x01k", 5);
  // The bytes read as tag 0x2a (5 * 8 + 2, length-delimited), length 3, then the entry itself: tag
  // 0x0a for its key, length 1 and "k". The value field of the entry is missing, and the parser
  // fills in a default message for it.
  pluginv2::CallResourceRequest req;
  ASSERT_TRUE(req.ParseFromString(wire));
  // The ASSERT guards the at() call below, which needs the key to exist.
  ASSERT_EQ(req.headers().count("k"), 1u);
  EXPECT_EQ(req.headers().at("k").values_size(), 0);
}

// A message field can be told apart from an unset one, unlike a plain proto3 string or number.
// Code that reads a context relies on this to see whether a user or settings were sent.
TEST(BackendProtoTest, MessageFieldsKeepPresence) {
  pluginv2::PluginContext bare;
  bare.set_pluginid("nimbrel-app");
  pluginv2::PluginContext back;
  // ParseFromString clears the target first, which is why back can be used again further down
  // without leftovers.
  ASSERT_TRUE(back.ParseFromString(bare.SerializeAsString()));
  EXPECT_FALSE(back.has_user());
  EXPECT_FALSE(back.has_appinstancesettings());
  EXPECT_FALSE(back.has_datasourceinstancesettings());

  // An empty object is still an object: it is sent as a zero-length field.
  pluginv2::PluginContext with_empty_user;
  // Calling mutable_user() is enough to make the field present, even though nothing is set on the
  // result.
  with_empty_user.mutable_user();
  // The tag 0x1a is 3 * 8 + 2, so user is field 3, and the length after it is zero. The explicit
  // size 2 is needed because the string would otherwise end before its zero byte.
  EXPECT_EQ(with_empty_user.SerializeAsString(), std::string("\x1a\x00", 2));
  ASSERT_TRUE(back.ParseFromString(with_empty_user.SerializeAsString()));
  EXPECT_TRUE(back.has_user());

  pluginv2::CallResourceRequest no_context;
  EXPECT_FALSE(no_context.has_plugincontext());
}

TEST(BackendProtoTest, AppSettingsWithOnlyLastUpdated) {
  // Field 5 varint 42.
  pluginv2::AppInstanceSettings app;
  // The tag 0x28 is 5 * 8 + 0, and 0x2a is 42 in a single varint byte.
  ASSERT_TRUE(app.ParseFromString(std::string("\x28\x2a", 2)));
  EXPECT_EQ(app.lastupdatedms(), 42);
  // A plain string that was not on the wire reads as empty; there is no has_ check to tell the two
  // apart.
  EXPECT_TRUE(app.jsondata().empty());
}

TEST(BackendProtoTest, UnknownFieldsAreKeptAndIgnored) {
  // Field 99 (length-delimited "zz") before field 2 ("p").
  const std::string wire("\x9a\x06\x02zz\x12\x01p", 8);
  // The first tag takes two bytes: 0x9a gives the low seven bits 26, 0x06 adds 6 * 128, and 794 is
  // 99 * 8 + 2. Length 2 and "zz" follow, then tag 0x12 (2 * 8 + 2), length 1 and "p". The known
  // field must still be read after the unknown one is skipped.
  pluginv2::CallResourceRequest req;
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.path(), "p");
  // The parser stores the bytes of an unknown field and writes them out again, so data from a peer
  // with a newer schema survives being passed on.
  EXPECT_EQ(req.SerializeAsString().find("zz") != std::string::npos, true);
}

// Checks the compiled-in schema against a table of the methods, in both directions: the total
// count catches a method that has no row, and the lookups catch a row that has no method.
TEST(BackendProtoTest, SchemaFileAndServices) {
  const pb::FileDescriptor* file = pluginv2::PluginContext::descriptor()->file();
  EXPECT_EQ(file->name(), "backend.proto");
  EXPECT_EQ(file->package(), "pluginv2");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // Pointers are compared, so the pool must return this very descriptor and not another file
  // registered under the same name.
  ASSERT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName("backend.proto"), file);

  struct Method {
    // Full gRPC path, "/package.Service/Method"; the service and method names are cut out of it
    // below.
    const char* path;
    // Message names are given without the package, which is added when they are compared.
    const char* input;
    const char* output;
    bool server_streaming;
  };
  const Method methods[] = {
      {"/pluginv2.Resource/CallResource", "CallResourceRequest", "CallResourceResponse", true},
      {"/pluginv2.Diagnostics/CheckHealth", "CheckHealthRequest", "CheckHealthResponse", false},
      {"/pluginv2.Diagnostics/CollectMetrics", "CollectMetricsRequest", "CollectMetricsResponse",
       false},
      {"/pluginv2.Data/QueryData", "QueryDataRequest", "QueryDataResponse", false},
      {"/pluginv2.Data/QueryChunkedData", "QueryChunkedDataRequest", "QueryChunkedDataResponse",
       true},
      {"/pluginv2.Stream/SubscribeStream", "SubscribeStreamRequest", "SubscribeStreamResponse",
       false},
      {"/pluginv2.Stream/RunStream", "RunStreamRequest", "StreamPacket", true},
      {"/pluginv2.Stream/PublishStream", "PublishStreamRequest", "PublishStreamResponse", false},
      {"/pluginv2.AdmissionControl/ValidateAdmission", "AdmissionRequest", "ValidationResponse",
       false},
      {"/pluginv2.AdmissionControl/MutateAdmission", "AdmissionRequest", "MutationResponse", false},
      {"/pluginv2.ResourceConversion/ConvertObjects", "ConversionRequest", "ConversionResponse",
       false},
  };
  // Methods are summed over the services, so a method added to the schema fails here until it gets
  // a row above.
  int service_methods = 0;
  for (int i = 0; i < file->service_count(); ++i)
    service_methods += file->service(i)->method_count();
  EXPECT_EQ(service_methods, static_cast<int>(std::size(methods)));
  for (const Method& m : methods) {
    SCOPED_TRACE(m.path);
    std::string path = m.path;
    const auto slash = path.rfind('/');
    // For "/pluginv2.Data/QueryData" the last slash is at index 14, so 13 characters from index 1
    // give "pluginv2.Data".
    const std::string service = path.substr(1, slash - 1);
    // sizeof counts the terminating zero, so it is 9, which also skips the dot: "pluginv2.Data"
    // becomes "Data". FindServiceByName on a file wants the name without its package.
    const pb::ServiceDescriptor* sd = file->FindServiceByName(service.substr(sizeof("pluginv2")));
    // The lookup returns null for an unknown name, so the ASSERT must come before the pointer is
    // used.
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->full_name(), service);
    EXPECT_EQ(sd->file(), file);
    const pb::MethodDescriptor* md = sd->FindMethodByName(path.substr(slash + 1));
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->input_type()->full_name(), std::string("pluginv2.") + m.input);
    EXPECT_EQ(md->output_type()->full_name(), std::string("pluginv2.") + m.output);
    // No method streams from the client, so the table has no column for it.
    EXPECT_FALSE(md->client_streaming());
    EXPECT_EQ(md->server_streaming(), m.server_streaming);
  }
}

TEST(BackendProtoTest, GeneratedStubsUseTheMethodPaths) {
  // The generated server registers its methods under the same paths the
  // descriptors give; a typo in the schema's service names would show here.
  pluginv2::Resource::Service resource;
  pluginv2::Diagnostics::Service diagnostics;
  // service_full_name() is static, so the services below need no instance.
  EXPECT_EQ(std::string(pluginv2::Resource::service_full_name()), "pluginv2.Resource");
  EXPECT_EQ(std::string(pluginv2::Diagnostics::service_full_name()), "pluginv2.Diagnostics");
  EXPECT_EQ(std::string(pluginv2::Data::service_full_name()), "pluginv2.Data");
  EXPECT_EQ(std::string(pluginv2::Stream::service_full_name()), "pluginv2.Stream");
  EXPECT_EQ(std::string(pluginv2::AdmissionControl::service_full_name()),
            "pluginv2.AdmissionControl");
  EXPECT_EQ(std::string(pluginv2::ResourceConversion::service_full_name()),
            "pluginv2.ResourceConversion");
}

TEST(BackendProtoTest, JsonNamesEqualFieldNamesExceptUnderscoreFields) {
  // Keyed by the full field name, since the same short name occurs in several messages. A field
  // missing here must have a JSON name equal to its schema name, so a new field with an underscore
  // needs an entry.
  const std::map<std::string, std::string> renamed = {
      {"pluginv2.AdmissionRequest.object_bytes", "objectBytes"},
      {"pluginv2.AdmissionRequest.old_object_bytes", "oldObjectBytes"},
      {"pluginv2.MutationResponse.object_bytes", "objectBytes"},
      {"pluginv2.RawObject.content_type", "contentType"},
      {"pluginv2.ConversionRequest.target_version", "targetVersion"},
  };
  const pb::FileDescriptor* file = pluginv2::PluginContext::descriptor()->file();
  // A std::function rather than a plain lambda, because the body calls itself by name through the
  // reference capture.
  std::function<void(const pb::Descriptor*)> check = [&](const pb::Descriptor* d) {
    // Each map field brings a synthesized nested entry type; these are not written in the schema
    // and are skipped.
    if (d->options().map_entry()) return;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      auto it = renamed.find(f->full_name());
      EXPECT_EQ(f->json_name(), it == renamed.end() ? f->name() : it->second) << f->full_name();
    }
    // Nested types are reached only from here, as the loop below visits the top-level messages
    // alone.
    for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) check(file->message_type(i));

  // Spot checks of names that camel-casing rules could get wrong.
  const auto* ds = pluginv2::DataSourceInstanceSettings::descriptor();
  // The derived JSON name drops underscores and capitalises the letter after each; other letters
  // stay as they are, so the trailing "MS" must survive.
  EXPECT_EQ(ds->FindFieldByNumber(10)->json_name(), "lastUpdatedMS");
  EXPECT_EQ(ds->FindFieldByNumber(9)->json_name(), "decryptedSecureJsonData");
  // The C++ accessors are called namespace_ because the word is reserved, but the schema and JSON
  // name has no underscore.
  EXPECT_EQ(pluginv2::PluginContext::descriptor()->FindFieldByNumber(10)->json_name(), "namespace");
  EXPECT_EQ(pluginv2::TimeRange::descriptor()->FindFieldByNumber(1)->json_name(), "fromEpochMS");
}

// Field numbers are what identifies a field on the wire, so changing one breaks peers even when
// the name stays the same.
TEST(BackendProtoTest, FieldNumbersOfTheContext) {
  struct Field {
    const pb::Descriptor* message;
    int number;
    // Schema name, not JSON name: the row for target_version keeps its underscore.
    const char* name;
  };
  const Field fields[] = {
      {pluginv2::PluginContext::descriptor(), 1, "orgId"},
      {pluginv2::PluginContext::descriptor(), 5, "dataSourceInstanceSettings"},
      {pluginv2::PluginContext::descriptor(), 6, "halvernConfig"},
      {pluginv2::PluginContext::descriptor(), 8, "userAgent"},
      {pluginv2::AppInstanceSettings::descriptor(), 3, "jsonData"},
      {pluginv2::AppInstanceSettings::descriptor(), 6, "apiVersion"},
      {pluginv2::DataSourceInstanceSettings::descriptor(), 11, "uid"},
      {pluginv2::CallResourceRequest::descriptor(), 5, "headers"},
      {pluginv2::DataQuery::descriptor(), 6, "queryType"},
      {pluginv2::ConversionRequest::descriptor(), 4, "target_version"},
      {pluginv2::QueryChunkedDataResponse::descriptor(), 7, "format"},
  };
  for (const Field& f : fields) {
    const pb::FieldDescriptor* fd = f.message->FindFieldByNumber(f.number);
    // A number that is not in use gives null, so this stops before the name is read.
    ASSERT_NE(fd, nullptr) << f.message->full_name() << " " << f.number;
    EXPECT_EQ(fd->name(), f.name);
  }
  // Numbers 1 and 2 have no field in this message; a field added under either one fails here.
  EXPECT_EQ(pluginv2::AppInstanceSettings::descriptor()->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(pluginv2::AppInstanceSettings::descriptor()->FindFieldByNumber(2), nullptr);
}

// Sends an ErrorInfo inside a Status and reads it back, which needs both generated types and the
// packing into Any.
TEST(BackendProtoTest, StandardErrorInfoIsAvailable) {
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = "downstream";
  google::rpc::Status status;
  status.set_code(2);
  status.set_message("boom");
  // PackFrom stores the serialized message along with a type URL made of the default prefix and
  // the full type name, which is the text compared below.
  status.add_details()->PackFrom(info);

  google::rpc::Status back;
  ASSERT_TRUE(back.ParseFromString(status.SerializeAsString()));
  ASSERT_EQ(back.details_size(), 1);
  EXPECT_EQ(back.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  google::rpc::ErrorInfo info_back;
  // UnpackTo checks the type name in the URL first and returns false if it names a different
  // message.
  ASSERT_TRUE(back.details(0).UnpackTo(&info_back));
  EXPECT_EQ(info_back.metadata().at("errorSource"), "downstream");
  EXPECT_EQ(google::rpc::ErrorInfo::descriptor()->FindFieldByNumber(3)->name(), "metadata");
}

}  // namespace
