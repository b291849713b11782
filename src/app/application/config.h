// The app's configuration, read once from the environment at start-up. It is
// also the answer of the config endpoint.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/json_writer.h"

namespace app::application {

struct awsConfig {
  std::string OrgRoleName;
  std::vector<std::string> OrganizationalUnits;  // never absent
  std::string WorkspaceAccountID;
  bool SingleAccount = true;
  bool TraversalFetch = false;
  bool DevMode = false;

  bool hasOrganizationalUnits() const { return !OrganizationalUnits.empty(); }
};

// Reads AWS_ORG_ROLE_NAME, AWS_ORGANIZATIONAL_UNITS, AWS_ACCOUNT_ID and the
// presence of AWS_TRAVERSAL_FETCH and DEV_MODE. Nothing is validated.
awsConfig getConfig(const base::LookupEnvFunc& lookup = base::LookupEnv);

void WriteJson(base::JsonWriter& w, const awsConfig& cfg);

}  // namespace app::application
