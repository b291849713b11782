// AWS IoT TwinMaker: the operations discovery uses. Summary fields are
// optional because discovery leaves out workspaces that lack any of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"

namespace platform::aws {

namespace twinmaker {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "IoTTwinMaker";

struct ListWorkspacesInput {
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> NextToken{};
};

struct WorkspaceSummary {
  std::optional<std::string> WorkspaceId{};
  std::optional<std::string> Description{};
  std::optional<std::string> Arn{};
};

struct ListWorkspacesOutput {
  std::vector<WorkspaceSummary> WorkspaceSummaries{};
  std::optional<std::string> NextToken{};
};

struct ListTagsForResourceInput {
  std::string ResourceARN{};
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> NextToken{};
};

struct ListTagsForResourceOutput {
  std::map<std::string, std::string> Tags{};
  std::optional<std::string> NextToken{};
};

}  // namespace twinmaker

class TwinMakerAPI {
 public:
  virtual ~TwinMakerAPI() = default;
  virtual base::Result<twinmaker::ListTagsForResourceOutput> ListTagsForResource(
      const base::Context& ctx, const twinmaker::ListTagsForResourceInput& in) = 0;
  virtual base::Result<twinmaker::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const twinmaker::ListWorkspacesInput& in) = 0;
};

std::shared_ptr<TwinMakerAPI> NewTwinMakerClient(const Config& cfg);

}  // namespace platform::aws
