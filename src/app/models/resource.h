// One discovered AWS resource with the detail records of the service that
// found it.
#pragma once

#include <optional>
#include <string>

#include "app/models/ids.h"

namespace app::models {

struct AthenaResource {
  std::string Catalog;
  std::string Database;
  std::string Workgroup;
};

struct RedshiftResource {
  std::string Database;
  std::string DBUser;
  bool UseServerless = false;
};

struct TwinMakerResource {
  std::string WorkspaceID;
  std::string WorkspaceDescription;
  std::string DashboardRole;
};

struct OpenSearchResource {
  bool Serverless = false;
  std::string ElasticsearchVersion;
};

struct CloudwatchResource {
  bool IsMonitoring = false;
};

struct Resource {
  std::string ID;
  std::string Name;
  std::string Endpoint;
  std::string ARN;
  std::string RegionID;   // a models::RegionID
  std::string AccountID;  // a models::AccountID; empty when found without one
  AthenaResource AthenaInfo;
  RedshiftResource RedshiftInfo;
  // The only detail that may be absent; the resource owns it.
  std::optional<TwinMakerResource> TwinMakerInfo;
  OpenSearchResource OpenSearchInfo;
  CloudwatchResource CloudwatchInfo;
};

}  // namespace app::models
