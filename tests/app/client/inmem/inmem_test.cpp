/*
 * Exercises the in-memory clients that serve fixed development data. Resources are selected by
 * pairs of region and account, while accounts and regions come back from the lists the clients
 * were built with. The tests also hold the warnings that accompany the fake data, and the JSON
 * form of empty and unnamed results.
 */
#include <gtest/gtest.h>

#include "app/client/inmem/clients.h"
#include "app/client/inmem/dev_data.h"
#include "app/models/json.h"

namespace app::client::inmem {
namespace {

std::vector<std::string> Ids(const models::ResourcesResponse& r) {
  std::vector<std::string> ids;
  for (const auto& res : *r.Resources) ids.push_back(res.ID);
  return ids;
}

// A resource is listed once per matching region and account pair, in resource order rather than
// pair order. Naming eu-west-1 twice therefore gives resource-2, resource-2, resource-4,
// resource-4 and so on. With no accounts there are no pairs and nothing matches, and region codes
// are compared with case.
TEST(InmemTest, ResourceFilteringByRegionAndAccountPairs) {
  auto client = NewResourcesClient();
  struct Case {
    std::vector<std::string> regions, accounts, want;
  } cases[] = {
      {{"eu-west-1"}, {"418723625500"}, {"resource-2", "resource-4", "resource-5"}},
      {{"eu-west-1", "eu-west-1"},
       {"418723625500"},
       {"resource-2", "resource-2", "resource-4", "resource-4", "resource-5", "resource-5"}},
      {{"us-east-2"}, {"278723625599"}, {"resource-1", "resource-3"}},
      {{"eu-west-1"}, {}, {}},
      {{"EU-WEST-1"}, {"418723625500"}, {}},
      {{"us-east-2", "eu-west-1"},
       {"418723625500", "278723625599"},
       {"resource-1", "resource-2", "resource-3", "resource-4", "resource-5"}},
  };
  for (const auto& c : cases) {
    auto res =
        client->FetchResources(base::Context::Background(), "anything", c.regions, c.accounts);
    ASSERT_TRUE(res);
    EXPECT_EQ(Ids(*res), c.want);
    EXPECT_EQ(*res->Warnings, std::vector<std::string>{std::string(kResourcesWarning)});
  }
}

// No match must serialize as [] and not null, so the list has to be set even when nothing is
// found.
TEST(InmemTest, EmptyResultIsPresentList) {
  auto res =
      NewResourcesClient()->FetchResources(base::Context::Background(), "x", {"eu-west-1"}, {});
  ASSERT_TRUE(res);
  EXPECT_EQ(
      models::ToJson(*res),
      R"({"resources":[],"warnings":["Returned resources are fake results for development purposes"]})");
}

TEST(InmemTest, UnnamedResourceForm) {
  auto res = NewResourcesClient()->FetchResources(base::Context::Background(), "x", {"us-east-2"},
                                                  {"278723625599"});
  ASSERT_TRUE(res);
  // This region and account select resource-1 and resource-3, so index 1 is resource-3.
  const auto& r3 = (*res->Resources)[1];
  EXPECT_EQ(r3.ID, "resource-3");
  std::string json = models::ToJson(r3);
  // A resource without a name leaves the key out altogether. The next check includes the closing
  // brace, so it also shows that an unset esVersion is left out.
  EXPECT_EQ(json.find("\"name\""), std::string::npos);
  EXPECT_NE(json.find(R"("openSearchInfo":{"serverless":false})"), std::string::npos);
  EXPECT_EQ(r3.Endpoint, "https://aps-workspaces.us-east-2.amazonaws.com/workspaces/resource-3/");
}

TEST(InmemTest, AccountsAndRegionsCarryTheAccountsWarning) {
  AccountsClient accounts(DevAccounts());
  RegionsClient regions(DevRegions());
  auto a = accounts.FetchAccounts(base::Context::Background(), true);
  // The service name does not select anything here: even an unknown one succeeds and gets both
  // development regions.
  auto r = regions.FetchRegions(base::Context::Background(), "not-a-service");
  ASSERT_TRUE(a && r);
  ASSERT_EQ(a->Accounts->size(), 2u);
  EXPECT_EQ((*a->Accounts)[0].Name, "Halvern Admin");
  EXPECT_FALSE((*a->Accounts)[1].IsMonitoring);
  EXPECT_EQ(*a->Warnings, std::vector<std::string>{std::string(kAccountsWarning)});
  ASSERT_EQ(r->Regions->size(), 2u);
  EXPECT_EQ((*r->Regions)[0].Name, "Europe (Ireland)");
  EXPECT_EQ(*r->Warnings, std::vector<std::string>{std::string(kAccountsWarning)});
}

}  // namespace
}  // namespace app::client::inmem
