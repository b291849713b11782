// Amazon Athena: the operations discovery uses. Names are optional where an
// answer may leave them out, so callers can skip such entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"

namespace platform::aws {

namespace athena {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "Athena";

struct ListDataCatalogsInput {
  std::optional<std::string> NextToken{};
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> WorkGroup{};
};

struct DataCatalogSummary {
  std::optional<std::string> CatalogName{};
  std::string Type{};
};

struct ListDataCatalogsOutput {
  std::vector<DataCatalogSummary> DataCatalogsSummary{};
  std::optional<std::string> NextToken{};
};

struct ListDatabasesInput {
  std::string CatalogName{};
  std::optional<std::string> NextToken{};
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> WorkGroup{};
};

struct Database {
  std::optional<std::string> Name{};
  std::string Description{};
};

struct ListDatabasesOutput {
  std::vector<Database> DatabaseList{};
  std::optional<std::string> NextToken{};
};

struct ListWorkGroupsInput {
  std::optional<std::string> NextToken{};
  std::optional<int32_t> MaxResults{};
};

struct WorkGroupSummary {
  std::optional<std::string> Name{};
  std::string State{};
  std::string Description{};
};

struct ListWorkGroupsOutput {
  std::vector<WorkGroupSummary> WorkGroups{};
  std::optional<std::string> NextToken{};
};

}  // namespace athena

class AthenaAPI {
 public:
  virtual ~AthenaAPI() = default;
  virtual base::Result<athena::ListDataCatalogsOutput> ListDataCatalogs(
      const base::Context& ctx, const athena::ListDataCatalogsInput& in) = 0;
  virtual base::Result<athena::ListDatabasesOutput> ListDatabases(
      const base::Context& ctx, const athena::ListDatabasesInput& in) = 0;
  virtual base::Result<athena::ListWorkGroupsOutput> ListWorkGroups(
      const base::Context& ctx, const athena::ListWorkGroupsInput& in) = 0;
};

std::shared_ptr<AthenaAPI> NewAthenaClient(const Config& cfg);

}  // namespace platform::aws
