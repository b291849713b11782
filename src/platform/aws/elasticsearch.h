// The Elasticsearch Service API of Amazon OpenSearch Service: the operations
// discovery uses.
#pragma once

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

namespace elasticsearch {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "Elasticsearch Service";

struct ListDomainNamesInput {
  // "Elasticsearch" or "OpenSearch"; all engines when absent.
  std::optional<std::string> EngineType{};
};

struct DomainInfo {
  std::string DomainName{};
  std::string EngineType{};
};

struct ListDomainNamesOutput {
  std::vector<DomainInfo> DomainNames{};
};

struct DescribeElasticsearchDomainsInput {
  std::vector<std::string> DomainNames{};
};

struct ElasticsearchDomainStatus {
  std::string DomainId{};
  std::string DomainName{};
  std::string ARN{};
  // Present only for domains with a public endpoint.
  std::optional<std::string> Endpoint{};
  // VPC endpoints by kind, e.g. "vpc".
  std::map<std::string, std::string> Endpoints{};
  std::optional<std::string> ElasticsearchVersion{};
  bool Created = false;
  bool Deleted = false;
  bool Processing = false;
};

struct DescribeElasticsearchDomainsOutput {
  std::vector<ElasticsearchDomainStatus> DomainStatusList{};
};

}  // namespace elasticsearch

class ElasticsearchAPI {
 public:
  virtual ~ElasticsearchAPI() = default;
  virtual base::Result<elasticsearch::DescribeElasticsearchDomainsOutput>
  DescribeElasticsearchDomains(const base::Context& ctx,
                               const elasticsearch::DescribeElasticsearchDomainsInput& in) = 0;
  virtual base::Result<elasticsearch::ListDomainNamesOutput> ListDomainNames(
      const base::Context& ctx, const elasticsearch::ListDomainNamesInput& in) = 0;
};

std::shared_ptr<ElasticsearchAPI> NewElasticsearchClient(const Config& cfg);

}  // namespace platform::aws
