/*
 * Fills awsConfig from environment variables and writes it out as a JSON object. getConfig starts
 * from the struct's defaults, and an unset text variable becomes an empty string rather than an
 * error.
 */
#include "app/application/config.h"

#include "base/strings.h"

namespace app::application {

awsConfig getConfig(const base::LookupEnvFunc& lookup) {
  awsConfig cfg;
  cfg.OrgRoleName = lookup("AWS_ORG_ROLE_NAME").value_or("");
  cfg.WorkspaceAccountID = lookup("AWS_ACCOUNT_ID").value_or("");
  // Only presence counts for this flag and the next: DEV_MODE=false still turns development mode
  // on.
  cfg.TraversalFetch = lookup("AWS_TRAVERSAL_FETCH").has_value();
  cfg.DevMode = lookup("DEV_MODE").has_value();
  std::string units = lookup("AWS_ORGANIZATIONAL_UNITS").value_or("");
  // An empty value counts as unset; "a,b" gives two units and turns SingleAccount off.
  if (!units.empty()) {
    // Items are kept as given: not trimmed, empty ones included.
    cfg.OrganizationalUnits = base::Split(units, ',');
    cfg.SingleAccount = false;
  }
  return cfg;
}

void WriteJson(base::JsonWriter& w, const awsConfig& cfg) {
  w.BeginObject();
  w.Key("orgRoleName").String(cfg.OrgRoleName);
  w.Key("organizationalUnits").BeginArray();
  for (const auto& unit : cfg.OrganizationalUnits) w.String(unit);
  w.EndArray();
  w.Key("workspaceAccountId").String(cfg.WorkspaceAccountID);
  w.Key("singleAccount").Bool(cfg.SingleAccount);
  w.Key("traversalFetch").Bool(cfg.TraversalFetch);
  w.Key("devMode").Bool(cfg.DevMode);
  w.EndObject();
}

}  // namespace app::application
