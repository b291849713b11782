/*
 * Checks the conversion between raw JSON objects and query requests in both directions. The first
 * test feeds in objects that must be refused and compares the start of the error text. The second
 * parses a request, turns its query back into an object and parses that again, so a field lost on
 * either leg shows up.
 */
#include "runtime/backend/query_conversion.h"

#include <gtest/gtest.h>

namespace runtime::backend {
namespace {

TEST(QueryConversionTest, ObjectsThatAreNotQueryRequests) {
  struct Case {
    RawObject object;
    std::string error_prefix;
  };
  // "{}" is valid JSON, so in the first two rows the content type alone causes the refusal. In the
  // last two the body fails, once as JSON and once because queries is not a list.
  const Case cases[] = {
      {{.Raw = "{}", .ContentType = "application/yaml"},
       "unsupported content type application/yaml"},
      {{.Raw = "{}", .ContentType = ""}, "unsupported content type "},
      {{.Raw = "not json", .ContentType = "application/json"}, "unmarshal: "},
      {{.Raw = R"({"queries":"nope"})", .ContentType = "application/json"}, "unmarshal: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object.Raw + " " + c.object.ContentType);
    auto req = QueryDataRequestFromObject(c.object, PluginContext{});
    ASSERT_FALSE(req.has_value());
    EXPECT_TRUE(req.error().Message().starts_with(c.error_prefix)) << req.error().Message();
  }
}

TEST(QueryConversionTest, QueryRequestTakesTheCallsContextAndRoundTrips) {
  PluginContext pc;
  pc.PluginID = "nimbrel-app";
  // The body names another plugin and writes its integers as strings.
  const RawObject object{
      .Raw = R"({"pluginContext":{"pluginId":"other"},"format":"JSON",)"
             R"("queries":[{"refId":"A","intervalMS":"1000","timeRange":{"fromEpochMS":"5"}}]})",
      .ContentType = "application/json"};
  auto req = QueryDataRequestFromObject(object, pc);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->PluginContext.PluginID, "nimbrel-app");
  EXPECT_EQ(req->Format, DataFrameFormat::kJSON);
  ASSERT_EQ(req->Queries.size(), 1u);
  EXPECT_EQ(req->Queries[0].Interval, std::chrono::milliseconds(1000));
  EXPECT_EQ(req->Queries[0].TimeRange.From, settings::TimeFromEpochMS(5));

  auto back = DataQueryToObject(req->Queries[0]);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ContentType, "application/json");
  // DataQueryToObject yields one query, so it is wrapped in a queries list to form a request
  // again.
  auto again = QueryDataRequestFromObject(
      {.Raw = R"({"queries":[)" + back->Raw + "]}", .ContentType = "application/json"}, pc);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Queries[0].RefID, "A");
  EXPECT_EQ(again->Queries[0].TimeRange.From, settings::TimeFromEpochMS(5));
  EXPECT_EQ(again->Queries[0].Interval, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace runtime::backend
