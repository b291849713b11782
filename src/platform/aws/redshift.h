// Amazon Redshift: the operations discovery uses.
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

namespace redshift {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "Redshift";

struct DescribeClustersInput {
  std::optional<std::string> ClusterIdentifier{};
  std::optional<int32_t> MaxRecords{};
  std::optional<std::string> Marker{};
};

struct ClusterEndpoint {
  std::string Address{};
  int32_t Port = 0;
};

struct Cluster {
  std::string ClusterIdentifier{};
  std::string DBName{};
  std::string MasterUsername{};
  std::string ClusterStatus{};
  std::string NodeType{};
  ClusterEndpoint Endpoint{};
};

struct DescribeClustersOutput {
  std::vector<Cluster> Clusters{};
  std::optional<std::string> Marker{};
};

}  // namespace redshift

class RedshiftAPI {
 public:
  virtual ~RedshiftAPI() = default;
  virtual base::Result<redshift::DescribeClustersOutput> DescribeClusters(
      const base::Context& ctx, const redshift::DescribeClustersInput& in) = 0;
};

std::shared_ptr<RedshiftAPI> NewRedshiftClient(const Config& cfg);

}  // namespace platform::aws
