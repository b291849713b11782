// Amazon Managed Service for Prometheus: the operations discovery uses.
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

namespace amp {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "amp";

// An unset field is left out of the query string. For a following page, set NextToken from the
// previous output and keep Alias the same.
struct ListWorkspacesInput {
  std::optional<std::string> Alias{};
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> NextToken{};
};

// What a listing tells about a workspace. It lacks PrometheusEndpoint, which WorkspaceDescription
// has.
struct WorkspaceSummary {
  std::string WorkspaceId{};
  std::string Alias{};
  std::string Arn{};
  std::string StatusCode{};
};

struct ListWorkspacesOutput {
  std::vector<WorkspaceSummary> Workspaces{};
  std::optional<std::string> NextToken{};
};

// The ID is required and goes into the request path; it is not checked for being empty.
struct DescribeWorkspaceInput {
  std::string WorkspaceId{};
};

// The full form of one workspace. StatusCode is the service's text, taken from the nested status
// object, so callers compare strings.
struct WorkspaceDescription {
  std::string WorkspaceId{};
  std::string Alias{};
  std::string Arn{};
  std::string PrometheusEndpoint{};
  std::string StatusCode{};
};

struct DescribeWorkspaceOutput {
  WorkspaceDescription Workspace{};
};

}  // namespace amp

class PrometheusAPI {
 public:
  virtual ~PrometheusAPI() = default;
  virtual base::Result<amp::DescribeWorkspaceOutput> DescribeWorkspace(
      const base::Context& ctx, const amp::DescribeWorkspaceInput& in) = 0;
  virtual base::Result<amp::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const amp::ListWorkspacesInput& in) = 0;
};

std::shared_ptr<PrometheusAPI> NewPrometheusClient(const Config& cfg);

}  // namespace platform::aws
