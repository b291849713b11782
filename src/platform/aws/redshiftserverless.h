// Amazon Redshift Serverless: the operations discovery uses.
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

namespace redshiftserverless {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "Redshift Serverless";

struct ListWorkgroupsInput {
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> NextToken{};
};

struct WorkgroupEndpoint {
  std::string Address{};
  int32_t Port = 0;
};

struct Workgroup {
  std::string WorkgroupName{};
  std::string WorkgroupId{};
  std::string WorkgroupArn{};
  std::string NamespaceName{};
  std::string Status{};
  WorkgroupEndpoint Endpoint{};
};

struct ListWorkgroupsOutput {
  std::vector<Workgroup> Workgroups{};
  std::optional<std::string> NextToken{};
};

}  // namespace redshiftserverless

class RedshiftServerlessAPI {
 public:
  virtual ~RedshiftServerlessAPI() = default;
  virtual base::Result<redshiftserverless::ListWorkgroupsOutput> ListWorkgroups(
      const base::Context& ctx, const redshiftserverless::ListWorkgroupsInput& in) = 0;
};

std::shared_ptr<RedshiftServerlessAPI> NewRedshiftServerlessClient(const Config& cfg);

}  // namespace platform::aws
