#include "app/client/aws/service_descriptors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/client/aws/region_table.h"

namespace app::client::aws {
namespace {

// A service the routes cannot name, or that two descriptors claim, could
// never be asked for.
TEST(ServiceDescriptorsTest, IdsAreDistinctRouteKeys) {
  std::set<std::string_view> seen;
  for (const auto& service : ServiceDescriptors()) {
    EXPECT_TRUE(seen.insert(service.id).second) << service.id;
    // The routes take a service as "[a-z]+".
    EXPECT_FALSE(service.id.empty());
    EXPECT_EQ(service.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos)
        << service.id;
    EXPECT_EQ(FindService(service.id), &service);
  }
  for (std::string_view unknown : {"Prometheus", "", "prometheus ", "nosuch"}) {
    EXPECT_EQ(FindService(unknown), nullptr) << unknown;
  }
}

// A region code the region table does not know would drop out of the
// service's regions without a word.
TEST(ServiceDescriptorsTest, RegionSetsAreInTheRegionTable) {
  const auto& table = Regions();
  EXPECT_EQ(table.size(), ServiceDescriptors().size());
  for (const auto& service : ServiceDescriptors()) {
    auto it = table.find(std::string(service.id));
    ASSERT_NE(it, table.end()) << service.id;
    if (!service.regions.empty()) {
      EXPECT_EQ(it->second.size(), service.regions.size()) << service.id;
    }
  }
}

}  // namespace
}  // namespace app::client::aws
