/*
 * Fixes the exact JSON text that ToJson writes for the model types. Whole strings are compared, so
 * a change in key order, a dropped key or different escaping fails a test. The cases separate
 * fields that are always written from those left out when unset, and a missing list from an empty
 * one.
 */
#include <gtest/gtest.h>

#include "app/models/json.h"

namespace app::models {
namespace {

TEST(ModelsJsonTest, ServiceRow) {
  Service s{"cloudwatch", "CloudWatch", "cloudwatch", false};
  EXPECT_EQ(ToJson(s),
            R"({"id":"cloudwatch","name":"CloudWatch","plugin":"cloudwatch","isFlat":false})");
}

TEST(ModelsJsonTest, ResourceForms) {
  // Only three fields are set. Plain strings such as endpoint and arn still appear as "", while
  // name, twinMakerInfo and esVersion disappear when unset.
  Resource bare;
  bare.ID = "r1";
  bare.RegionID = "eu-west-1";
  bare.AccountID = "418723625500";
  const std::string kDetails = R"("athenaInfo":{"catalog":"","database":"","workgroup":""},)"
                               R"("redshiftInfo":{"database":"","dbUser":"","serverless":false},)";
  EXPECT_EQ(
      ToJson(bare),
      R"({"id":"r1","endpoint":"","arn":"","regionId":"eu-west-1",)"
      R"("accountId":"418723625500",)" +
          kDetails +
          R"("openSearchInfo":{"serverless":false},"cloudwatchInfo":{"isMonitoring":false}})");

  Resource named = bare;
  named.Name = "My <ws> & co";
  // Presence decides, not content: a set but default-constructed value is written with all its
  // empty strings.
  named.TwinMakerInfo = TwinMakerResource{};
  named.OpenSearchInfo.ElasticsearchVersion = "7.8";
  named.RedshiftInfo.UseServerless = true;
  EXPECT_EQ(ToJson(named),
            R"({"id":"r1","name":"My \u003cws\u003e \u0026 co","endpoint":"","arn":"",)"
            R"("regionId":"eu-west-1","accountId":"418723625500",)"
            R"("athenaInfo":{"catalog":"","database":"","workgroup":""},)"
            R"("redshiftInfo":{"database":"","dbUser":"","serverless":true},)"
            R"("twinMakerInfo":{"workspaceId":"","workspaceDescription":"","dashboardRole":""},)"
            R"("openSearchInfo":{"serverless":false,"esVersion":"7.8"},)"
            R"("cloudwatchInfo":{"isMonitoring":false}})");
}

TEST(ModelsJsonTest, ListStates) {
  // An unset list is written as null and a set but empty one as []. The first row has one of each,
  // so the two states cannot be mixed up.
  struct Case {
    std::string got, want;
  } cases[] = {
      {ToJson(RegionsResponse{std::nullopt, std::vector<std::string>{}}),
       R"({"regions":null,"warnings":[]})"},
      {ToJson(ResourcesResponse{}), R"({"resources":null,"warnings":null})"},
      {ToJson(AccountsResponse{std::vector<Account>{{.ID = "1"}},
                               std::vector<std::string>{"a<b", "c&d"}}),
       R"({"accounts":[{"arn":"","email":"","id":"1","name":"","status":"","isMonitoring":false}],)"
       R"("warnings":["a\u003cb","c\u0026d"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace app::models
