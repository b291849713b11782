// Amazon OpenSearch Serverless: the operations discovery uses.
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

namespace opensearchserverless {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "OpenSearchServerless";

// Narrows a listing. An unset field is omitted from the request, while one set to an empty string
// is still sent.
struct CollectionFilters {
  std::optional<std::string> Name{};
  std::optional<std::string> Status{};
};

struct ListCollectionsInput {
  // The member shares its type's name, so the type is written qualified; unqualified, the name
  // would change meaning within the struct.
  std::optional<opensearchserverless::CollectionFilters> CollectionFilters{};
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> NextToken{};
};

// The short form a listing returns. It has no endpoints; those need a BatchGetCollection call with
// the Id or Name.
struct CollectionSummary {
  std::string Id{};
  std::string Name{};
  std::string Arn{};
  std::string Status{};
};

struct ListCollectionsOutput {
  std::vector<CollectionSummary> CollectionSummaries{};
  std::optional<std::string> NextToken{};
};

// Either list may be empty and is then omitted. Nothing here checks that just one of them is
// filled or limits their length.
struct BatchGetCollectionInput {
  std::vector<std::string> Ids{};
  std::vector<std::string> Names{};
};

struct CollectionDetail {
  std::string Id{};
  std::string Name{};
  std::string Arn{};
  std::string CollectionEndpoint{};
  std::string DashboardEndpoint{};
  std::string Status{};
  std::string Type{};
  std::string Description{};
};

// One collection that could not be returned, with the reason as code and text.
struct CollectionErrorDetail {
  std::string Id{};
  std::string Name{};
  std::string ErrorCode{};
  std::string ErrorMessage{};
};

// A successful call can fill both lists, so fewer details than requested names or IDs is a normal
// outcome. There is no token: the reply is not paged.
struct BatchGetCollectionOutput {
  std::vector<CollectionDetail> CollectionDetails{};
  std::vector<CollectionErrorDetail> CollectionErrorDetails{};
};

}  // namespace opensearchserverless

class OpenSearchServerlessAPI {
 public:
  virtual ~OpenSearchServerlessAPI() = default;
  virtual base::Result<opensearchserverless::BatchGetCollectionOutput> BatchGetCollection(
      const base::Context& ctx, const opensearchserverless::BatchGetCollectionInput& in) = 0;
  virtual base::Result<opensearchserverless::ListCollectionsOutput> ListCollections(
      const base::Context& ctx, const opensearchserverless::ListCollectionsInput& in) = 0;
};

std::shared_ptr<OpenSearchServerlessAPI> NewOpenSearchServerlessClient(const Config& cfg);

}  // namespace platform::aws
