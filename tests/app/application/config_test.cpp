/*
 * Runs getConfig on made-up environments and compares the result, written out by WriteJson, with
 * the expected text, then checks which clients buildResourceClients picks in dev mode. Comparing
 * the JSON covers the printed fields in one step and pins their order as well.
 */
#include "app/application/config.h"

#include <gtest/gtest.h>

#include <map>

#include "app/application/resource_clients.h"
#include "testing/capture_logger.h"
#include "testing/fake_env.h"

namespace app::application {
namespace {

using testing_support::EnvOf;

std::string Json(const awsConfig& cfg) {
  base::JsonWriter w;
  WriteJson(w, cfg);
  return w.Take();
}

// The two flags go by the presence of their variable, not its value, so "false" and an empty
// string both switch them on. Units are split at each comma with nothing trimmed or dropped:
// "ou-1,,ou-2," gives four items, two of them empty, while an empty variable gives none.
TEST(ConfigTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{},
       R"({"orgRoleName":"","organizationalUnits":[],"workspaceAccountId":"","singleAccount":true,"traversalFetch":false,"devMode":false})"},
      {{{"AWS_ORGANIZATIONAL_UNITS", ""}, {"DEV_MODE", ""}, {"AWS_TRAVERSAL_FETCH", "false"}},
       R"({"orgRoleName":"","organizationalUnits":[],"workspaceAccountId":"","singleAccount":true,"traversalFetch":true,"devMode":true})"},
      {{{"AWS_ORGANIZATIONAL_UNITS", "ou-1,,ou-2,"},
        {"AWS_ORG_ROLE_NAME", "Role"},
        {"AWS_ACCOUNT_ID", "123"},
        {"DEV_MODE", "false"}},
       R"({"orgRoleName":"Role","organizationalUnits":["ou-1","","ou-2",""],"workspaceAccountId":"123","singleAccount":false,"traversalFetch":false,"devMode":true})"},
      {{{"AWS_ORGANIZATIONAL_UNITS", " ou-a , ou-b"}},
       R"({"orgRoleName":"","organizationalUnits":[" ou-a "," ou-b"],"workspaceAccountId":"","singleAccount":false,"traversalFetch":false,"devMode":false})"},
  };
  for (const auto& c : cases) {
    awsConfig cfg = getConfig(EnvOf(c.env));
    EXPECT_EQ(Json(cfg), c.want);
    EXPECT_EQ(cfg.hasOrganizationalUnits(), !cfg.OrganizationalUnits.empty());
  }
}

TEST(ConfigTest, DevModeSelectsDevelopmentClientsAndWarnsOnce) {
  testing_support::CaptureLogger logger;
  // An access key is set as well, yet dev mode still decides the choice of clients.
  awsConfig cfg = getConfig(EnvOf({{"DEV_MODE", ""}, {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}}));
  ResourceClients clients = buildResourceClients(logger, cfg);
  ASSERT_TRUE(clients.regions && clients.accounts && clients.resources);
  auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, runtime::log::Level::kWarn);
  EXPECT_EQ(lines[0].message, "AWS SDK not used - using fake data instead...");
}

}  // namespace
}  // namespace app::application
