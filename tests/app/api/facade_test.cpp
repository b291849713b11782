/*
 * Drives AwsAPIInstance with stub clients and a capturing logger to pin what the facade adds to a
 * client's answer: regions come back sorted by name, warnings and an absent list pass through, and
 * a failure is logged and returned. The constructor takes the regions, accounts and resources
 * clients in that order, and the tests pass nullptr where no client is present. The last test has
 * no clients at all; its calls fail with an error that carries the reason given as fifth argument.
 */
#include <gtest/gtest.h>

#include "app/api/aws_api_instance.h"
#include "testing/capture_logger.h"

namespace app::api {
namespace {

using testing_support::CaptureLogger;

struct StubRegions : RegionsClient {
  base::Result<models::RegionsResponse> result;
  base::Result<models::RegionsResponse> FetchRegions(const base::Context&,
                                                     const models::ServiceID&) override {
    return result;
  }
};

struct FailingResources : ResourcesClient {
  // A plain member, so that a test can copy the error before the client is moved into the facade.
  base::Error err = base::Error::New("AccessDenied: nope");
  base::Result<models::ResourcesResponse> FetchResources(
      const base::Context&, const models::ServiceID&, const std::vector<models::RegionID>&,
      const std::vector<models::AccountID>&) override {
    return base::Fail(err);
  }
};

models::Region R(std::string id, std::string name) {
  return {.ID = std::move(id), .Name = std::move(name)};
}

TEST(FacadeTest, RegionsSortedByNameBytewiseAndStable) {
  auto logger = std::make_shared<CaptureLogger>();
  auto regions = std::make_unique<StubRegions>();
  regions->result = models::RegionsResponse{
      std::vector<models::Region>{R("us-east-2", "US East (Ohio)"), R("a", "alpha"),
                                  R("dup-1", "Same"), R("eu-west-1", "Europe (Ireland)"),
                                  R("dup-2", "Same"), R("z", "Zulu")},
      std::vector<std::string>{"w"}};
  AwsAPIInstance facade(logger, std::move(regions), nullptr, nullptr);
  auto res = facade.GetRegions(base::Context::Background(), "x");
  ASSERT_TRUE(res);
  std::vector<std::string> ids;
  for (const auto& r : *res->Regions) ids.push_back(r.ID);
  // Byte order puts capitals before lower case, so "Zulu" comes before "alpha". The two "Same"
  // entries keep their input order, dup-1 then dup-2, which only a stable sort guarantees.
  EXPECT_EQ(ids, (std::vector<std::string>{"eu-west-1", "dup-1", "dup-2", "us-east-2", "z", "a"}));
  EXPECT_EQ(*res->Warnings, std::vector<std::string>{"w"});
  EXPECT_TRUE(logger->lines().empty());
}

TEST(FacadeTest, AbsentRegionListStaysAbsent) {
  auto regions = std::make_unique<StubRegions>();
  regions->result = models::RegionsResponse{std::nullopt, std::vector<std::string>{"w"}};
  AwsAPIInstance facade(std::make_shared<CaptureLogger>(), std::move(regions), nullptr, nullptr);
  auto res = facade.GetRegions(base::Context::Background(), "x");
  ASSERT_TRUE(res);
  // Sorting must cope with a missing list and must not turn it into an empty one.
  EXPECT_FALSE(res->Regions.has_value());
}

TEST(FacadeTest, ClientErrorLoggedOnceAndReturnedUnchanged) {
  auto logger = std::make_shared<CaptureLogger>();
  auto resources = std::make_unique<FailingResources>();
  // Copied here because the move below leaves the local pointer null.
  base::Error err = resources->err;
  AwsAPIInstance facade(logger, nullptr, nullptr, std::move(resources));
  auto res = facade.GetResources(base::Context::Background(), "prometheus", {"eu-west-1"}, {});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(err));
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, runtime::log::Level::kError);
  EXPECT_EQ(lines[0].message, "error fetching resources");
  // Arguments form a flat list of keys and values, so one pair counts as two.
  ASSERT_EQ(lines[0].args.size(), 2u);
  EXPECT_EQ(CaptureLogger::Text(lines[0].args[0]), "error");
  EXPECT_EQ(CaptureLogger::Text(lines[0].args[1]), "AccessDenied: nope");
}

TEST(FacadeTest, AbsentClientsFailWithReason) {
  auto logger = std::make_shared<CaptureLogger>();
  AwsAPIInstance facade(logger, nullptr, nullptr, nullptr, base::Error::New("no credentials"));
  auto accounts = facade.GetAccounts(base::Context::Background(), false);
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().Message(), "AWS clients are not available: no credentials");
  EXPECT_EQ(logger->lines().at(0).message, "error fetching accounts");
  // A second failing call on the same facade logs again, so the error is reported per call and not
  // once per facade.
  EXPECT_FALSE(facade.GetRegions(base::Context::Background(), "athena"));
  EXPECT_EQ(logger->lines().at(1).message, "error fetching regions");
}

}  // namespace
}  // namespace app::api
