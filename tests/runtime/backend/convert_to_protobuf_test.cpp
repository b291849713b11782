#include "runtime/backend/convert_to_protobuf.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "runtime/status/net_error.h"

namespace runtime::backend {
namespace {

TEST(ConvertCallResourceResponseTest, StatusHeadersBody) {
  ConvertToProtobuf convert;
  const auto not_found = convert.CallResourceResponse({.Status = 404});
  EXPECT_EQ(not_found.code(), 404);
  EXPECT_TRUE(not_found.headers().empty());
  EXPECT_TRUE(not_found.body().empty());

  const auto msg = convert.CallResourceResponse(
      {.Status = 200,
       .Headers = {{"content-type", {"application/json"}}, {"Vary", {"a", "b"}}},
       .Body = "{}"});
  EXPECT_EQ(msg.code(), 200);
  EXPECT_EQ(msg.body(), "{}");
  ASSERT_EQ(msg.headers().count("content-type"), 1u);  // keys as given
  ASSERT_EQ(msg.headers().at("Vary").values_size(), 2);
  EXPECT_EQ(msg.headers().at("Vary").values(0), "a");
  EXPECT_EQ(msg.headers().at("Vary").values(1), "b");
}

TEST(ConvertCheckHealthTest, Statuses) {
  struct Case {
    int status;
    std::optional<pluginv2::CheckHealthResponse::HealthStatus> want;  // none: fails
  };
  const Case cases[] = {
      {0, pluginv2::CheckHealthResponse::UNKNOWN},
      {1, pluginv2::CheckHealthResponse::OK},
      {2, pluginv2::CheckHealthResponse::ERROR},
      {3, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto msg = ConvertToProtobuf().CheckHealthResponse(
        {.Status = static_cast<HealthStatus>(c.status), .Message = "m", .JSONDetails = "{}"});
    if (!c.want) {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().Message(), "unsupported protobuf health status type in sdk");
      continue;
    }
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->status(), *c.want);
    EXPECT_EQ(msg->message(), "m");
    EXPECT_EQ(msg->jsondetails(), "{}");
  }
  auto ok = ConvertToProtobuf().CheckHealthResponse({.Status = HealthStatus::kOk});
  EXPECT_EQ(ok->SerializeAsString(), std::string("\x08\x01", 2));
}

TEST(HealthStatusTest, Text) {
  EXPECT_EQ(ToString(HealthStatus::kUnknown), "UNKNOWN");
  EXPECT_EQ(ToString(HealthStatus::kOk), "OK");
  EXPECT_EQ(ToString(HealthStatus::kError), "ERROR");
  EXPECT_EQ(ToString(static_cast<HealthStatus>(7)), "7");
}

TEST(ConvertDataResponseTest, StatusChoice) {
  const base::Error timeout = base::Errorf("query: %w", base::DeadlineExceeded());
  struct Case {
    const char* name;
    base::Error err;
    int status;
    int want_status;
  };
  const Case cases[] = {
      {"success without status", {}, 0, 200},
      {"success with status", {}, 206, 206},
      {"invalid status without error is left unset", {}, 42, 0},
      {"timeout", timeout, 0, 504},
      {"i/o timeout deep in the chain",
       base::Errorf("a: %w", base::Errorf("b: %w", status::ErrIODeadlineExceeded())), 0, 504},
      {"permission", base::Errorf("open: %w", status::ErrPermission()), 0, 401},
      {"refused", base::Errorf("dial: %w", status::ErrConnectionRefused()), 0, 502},
      {"network op", base::Error::WithPayload(status::NetOpError{.op = "read"}, "read tcp: reset"),
       0, 502},
      {"url error",
       base::Error::WithPayload(status::URLError{.op = "Get", .url = "http://x"}, "Get x: EOF"), 0,
       502},
      {"url error wrapping a timeout: the timeout is met first",
       base::Error::WithPayload(status::URLError{.op = "Get", .timeout = true}, "Get: timeout"), 0,
       504},
      {"plain error", base::Error::New("bad query"), 0, 500},
      {"error with a valid status keeps it", base::Error::New("teapot"), 418, 418},
      {"error with an invalid status derives one", base::Error::New("x"), 700, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataResponse resp;
    resp.Responses["A"] = DataResponse{.Error = c.err, .Status = c.status};
    auto msg = ConvertToProtobuf().QueryDataResponse(DataFrameFormat::kJSON, resp);
    ASSERT_TRUE(msg.has_value());
    const auto& dr = msg->responses().at("A");
    EXPECT_EQ(dr.status(), c.want_status);
    EXPECT_EQ(dr.error(), c.err ? c.err.Message() : "");
    EXPECT_EQ(dr.format(), pluginv2::JSON);
  }
}

TEST(ConvertDataResponseTest, FramesAndFailures) {
  auto named = std::make_shared<Frame>(Frame{.RefID = "own", .Encoded = "f1"});
  auto unnamed = std::make_shared<Frame>(Frame{.Encoded = "f2"});
  QueryDataResponse resp;
  resp.Responses["A"] = DataResponse{.Frames = {named, unnamed},
                                     .Error = base::Error::New("partial"),
                                     .Status = 0,
                                     .ErrorSource = status::SourceDownstream};
  auto msg = ConvertToProtobuf().QueryDataResponse(DataFrameFormat::kArrow, resp);
  ASSERT_TRUE(msg.has_value());
  const auto& dr = msg->responses().at("A");
  ASSERT_EQ(dr.frames_size(), 2);  // a failed query may still carry frames
  EXPECT_EQ(dr.frames(0), "f1");
  EXPECT_EQ(dr.frames(1), "f2");
  EXPECT_EQ(dr.format(), pluginv2::ARROW);
  EXPECT_EQ(dr.errorsource(), "downstream");
  EXPECT_EQ(dr.status(), 500);
  EXPECT_TRUE(dr.jsonmeta().empty());
  EXPECT_EQ(named->RefID, "own");
  EXPECT_EQ(unnamed->RefID, "A");

  EXPECT_TRUE(ConvertToProtobuf()
                  .QueryDataResponse(DataFrameFormat::kJSON, QueryDataResponse{})
                  ->responses()
                  .empty());

  QueryDataResponse with_null;
  with_null.Responses["A"].Frames.push_back(nullptr);
  auto failed = ConvertToProtobuf().QueryDataResponse(DataFrameFormat::kJSON, with_null);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "frame can not be nil");

  auto bad_format = ConvertToProtobuf().QueryDataResponse(static_cast<DataFrameFormat>(2), resp);
  ASSERT_FALSE(bad_format.has_value());
  EXPECT_EQ(bad_format.error().Message(), "unsupported data frame format");
}

TEST(ConvertChunkedPieceTest, NeedsBothIdentifiers) {
  ConvertToProtobuf convert;
  EXPECT_EQ(convert.QueryChunkedDataFrame(DataFrameFormat::kJSON, "", "f", "x").error().Message(),
            "missing refID identifier");
  EXPECT_EQ(convert.QueryChunkedDataFrame(DataFrameFormat::kJSON, "A", "", "x").error().Message(),
            "missing frame identifier");
  auto piece = convert.QueryChunkedDataFrame(DataFrameFormat::kJSON, "A", "f", "x");
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->status(), 200);
  EXPECT_EQ(piece->frame(), "x");
  EXPECT_EQ(piece->format(), pluginv2::JSON);
}

TEST(ConvertToProtobufTest, StreamResults) {
  ConvertToProtobuf convert;
  auto none = convert.SubscribeStreamResponse({.Status = StreamStatus::kNotFound});
  EXPECT_EQ(none.status(), pluginv2::SubscribeStreamResponse::NOT_FOUND);
  EXPECT_TRUE(none.data().empty());
  auto with = convert.SubscribeStreamResponse(
      {.InitialData = std::make_shared<const InitialData>(InitialData{"{}"})});
  EXPECT_EQ(with.data(), "{}");

  auto pub =
      convert.PublishStreamResponse({.Status = StreamStatus::kPermissionDenied, .Data = "d"});
  EXPECT_EQ(pub.status(), pluginv2::PublishStreamResponse::PERMISSION_DENIED);
  EXPECT_EQ(pub.data(), "d");
  EXPECT_EQ(convert.StreamPacket({"p"}).data(), "p");
}

TEST(ConvertToProtobufTest, AdmissionAndConversionResults) {
  ConvertToProtobuf convert;
  auto bare = convert.ValidationResponse({.Allowed = true, .Warnings = {"w1", "w2"}});
  EXPECT_TRUE(bare.allowed());
  EXPECT_FALSE(bare.has_result());
  EXPECT_EQ(bare.warnings_size(), 2);

  auto result = std::make_shared<StatusResult>(
      StatusResult{.Status = "Failure", .Message = "m", .Reason = "r", .Code = 409});
  auto mutation = convert.MutationResponse({.Result = result, .ObjectBytes = "obj"});
  ASSERT_TRUE(mutation.has_result());
  EXPECT_EQ(mutation.result().status(), "Failure");
  EXPECT_EQ(mutation.result().message(), "m");
  EXPECT_EQ(mutation.result().reason(), "r");
  EXPECT_EQ(mutation.result().code(), 409);
  EXPECT_EQ(mutation.object_bytes(), "obj");

  auto conv =
      convert.ConversionResponse({.UID = "u", .Objects = {{"1", "application/json"}, {"2", ""}}});
  EXPECT_EQ(conv.uid(), "u");
  EXPECT_FALSE(conv.has_result());
  ASSERT_EQ(conv.objects_size(), 2);
  EXPECT_EQ(conv.objects(0).content_type(), "application/json");
  EXPECT_EQ(conv.objects(1).raw(), "2");

  pluginv2::CollectMetricsResponse metrics = convert.CollectMetricsResponse({"# EOF\n"});
  EXPECT_EQ(metrics.metrics().prometheus(), "# EOF\n");
}

}  // namespace
}  // namespace runtime::backend
