/*
 * Pins down the table returned by Regions() and the answers RegionsClient gives for a service
 * name. The table test fixes how many regions a service has and that their IDs are sorted, which
 * is why later tests can name the first and last entry. The client tests go through FetchRegions
 * and look at names, endpoints, the error for an unknown service, and whether one caller's changes
 * reach the next.
 */
#include "app/client/aws/regions_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/client/aws/region_table.h"

namespace app::client::aws {
namespace {

std::vector<std::string> Ids(const std::vector<models::Region>& regions) {
  std::vector<std::string> ids;
  for (const auto& r : regions) ids.push_back(r.ID);
  return ids;
}

TEST(RegionsClientTest, TableShape) {
  const auto& table = Regions();
  EXPECT_EQ(table.size(), 9u);
  std::map<std::string, size_t> sizes = {{"athena", 36},     {"cloudwatch", 36}, {"opensearch", 36},
                                         {"prometheus", 36}, {"redshift", 36},   {"xray", 36},
                                         {"sitewise", 12},   {"timestream", 9},  {"twinmaker", 10}};
  // The size check above and these nine distinct names together rule out an extra service in the
  // table. The contains check comes first because at() throws on a missing key.
  for (const auto& [service, want] : sizes) {
    ASSERT_TRUE(table.contains(service)) << service;
    const auto& regions = table.at(service);
    EXPECT_EQ(regions.size(), want) << service;
    auto ids = Ids(regions);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << service;
  }
}

TEST(RegionsClientTest, XrayAnswer) {
  RegionsClient client;
  auto res = client.FetchRegions(base::Context::Background(), "xray");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Regions->size(), 36u);
  EXPECT_EQ(res->Regions->front().ID, "af-south-1");
  EXPECT_EQ(res->Regions->front().Name, "Africa (Cape Town)");
  EXPECT_EQ(res->Regions->back().ID, "us-west-2");
  EXPECT_EQ(res->Regions->back().Name, "US West (Oregon)");
  // An empty warning list must still be present: the optional has to hold a list, not be unset.
  ASSERT_TRUE(res->Warnings.has_value());
  EXPECT_TRUE(res->Warnings->empty());
}

TEST(RegionsClientTest, SubsetsAndEndpoints) {
  RegionsClient client;
  // Ids copies the strings, so the list outlives the temporary response, which is gone at the end
  // of the statement.
  auto twinmaker = Ids(*client.FetchRegions({}, "twinmaker")->Regions);
  EXPECT_NE(std::find(twinmaker.begin(), twinmaker.end(), "us-gov-west-1"), twinmaker.end());
  EXPECT_EQ(std::find(twinmaker.begin(), twinmaker.end(), "us-east-2"), twinmaker.end());
  auto timestream = Ids(*client.FetchRegions({}, "timestream")->Regions);
  EXPECT_EQ(std::find(timestream.begin(), timestream.end(), "ap-northeast-2"), timestream.end());

  // The host prefix is not always the service name: cloudwatch is reached at "monitoring",
  // opensearch at "es" and prometheus at "aps", while timestream gains a "query." label.
  struct Case {
    std::string service, region, endpoint;
  } cases[] = {
      {"athena", "eu-west-1", "https://athena.eu-west-1.amazonaws.com"},
      {"cloudwatch", "us-gov-east-1", "https://monitoring.us-gov-east-1.amazonaws.com"},
      {"opensearch", "eu-west-1", "https://es.eu-west-1.amazonaws.com"},
      {"prometheus", "us-east-2", "https://aps.us-east-2.amazonaws.com"},
      {"redshift", "ap-east-2", "https://redshift.ap-east-2.amazonaws.com"},
      {"sitewise", "us-gov-west-1", "https://iotsitewise.us-gov-west-1.amazonaws.com"},
      {"timestream", "us-east-1", "https://query.timestream.us-east-1.amazonaws.com"},
      {"twinmaker", "eu-central-1", "https://iottwinmaker.eu-central-1.amazonaws.com"},
      {"xray", "mx-central-1", "https://xray.mx-central-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    auto res = client.FetchRegions({}, c.service);
    ASSERT_TRUE(res);
    auto it = std::find_if(res->Regions->begin(), res->Regions->end(),
                           [&](const auto& r) { return r.ID == c.region; });
    ASSERT_NE(it, res->Regions->end()) << c.service << " " << c.region;
    EXPECT_EQ(it->Endpoint, c.endpoint);
  }
}

TEST(RegionsClientTest, UnknownServiceErrors) {
  RegionsClient client;
  // Lookup is case-sensitive, so "Prometheus" fails although "prometheus" exists. The message
  // quotes the name and escapes quotes inside it: a"b appears as "a\"b".
  struct Case {
    std::string service, quoted;
  } cases[] = {{"Prometheus", "\"Prometheus\""}, {"", "\"\""}, {"a\"b", "\"a\\\"b\""}};
  for (const auto& c : cases) {
    auto res = client.FetchRegions({}, c.service);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "no regions known for service " + c.quoted +
                  ": add it to endpointIDs in pkg/client/aws/internal/regionsgen and run `make "
                  "gen-regions`");
  }
}

TEST(RegionsClientTest, CallerOwnsItsCopy) {
  RegionsClient client;
  auto first = client.FetchRegions({}, "athena");
  // Reversing moves af-south-1 to the end of the first answer. If both answers shared one list,
  // the second would no longer start with it.
  std::reverse(first->Regions->begin(), first->Regions->end());
  auto second = client.FetchRegions({}, "athena");
  EXPECT_EQ(second->Regions->front().ID, "af-south-1");
}

}  // namespace
}  // namespace app::client::aws
