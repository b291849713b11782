/*
 * Finds OpenSearch and Elasticsearch domains and serverless collections, and sends one resource
 * for each that is described and not skipped. Both listings are made one after the other and must
 * succeed before any describe call starts. The names are then cut into batches, and each batch
 * becomes a task in one group. The tasks share the clients and the two queues, so the order in
 * which resources arrive is not fixed. A failed describe call costs one warning and the resources
 * of its batch, not those of the others.
 */
#include "app/client/aws/fetch_opensearch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "platform/aws/errors.h"
#include "platform/semver/semver.h"

namespace app::client::aws {

namespace es = platform::aws::elasticsearch;
namespace aoss = platform::aws::opensearchserverless;

namespace {

// Names per describe call: the most the describe operations accept.
constexpr size_t kBatchSize = 5;

// Wants digits, a dot and at least one more digit at the start, and ignores what follows. "7.10"
// passes: the scan stops at the dot at index 1 and a digit comes next. "OpenSearch_2.11" fails
// because no digit is read at all, and "7." fails because nothing follows the dot.
bool StartsWithMajorDotMinor(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || i >= s.size() || s[i] != '.') return false;
  return i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9';
}

// Elasticsearch domains newer than 7.10 (and pre-releases) are left out: the
// data source cannot query them. Engine versions such as "OpenSearch_2.11"
// and texts that are not versions are kept.
bool SkipVersion(const std::optional<std::string>& version) {
  // Parsed once, on the first call, and then shared by the batch tasks, which only read it. The
  // dereference relies on the literal being a valid constraint, so check that when changing it.
  static const platform::semver::Constraint kSupported =
      *platform::semver::Constraint::Parse("<=7.10");
  // This test comes before the parser so that a text without a leading major.minor is kept
  // whatever the parser makes of it.
  if (!version || !StartsWithMajorDotMinor(*version)) return false;
  auto v = platform::semver::Parse(*version);
  if (!v) return false;
  // Versions compare by number, not as text: "7.9" is below "7.10" and is kept, while "7.16" is
  // above it and is skipped.
  return !kSupported.Check(*v);
}

// Takes the domain's single endpoint if it has one, then the map entry under "vpc", then the first
// entry of the map. With none of these the result is empty, and the domain is still sent.
std::string ChooseEndpoint(const es::ElasticsearchDomainStatus& domain) {
  if (domain.Endpoint) return *domain.Endpoint;
  if (auto it = domain.Endpoints.find("vpc"); it != domain.Endpoints.end()) return it->second;
  if (!domain.Endpoints.empty()) return domain.Endpoints.begin()->second;
  return "";
}

// Calls `fn` with consecutive slices of at most kBatchSize items. 12 items give the ranges 0 to 5,
// 5 to 10 and 10 to 12; an empty list gives no call. Each slice is a fresh vector, so `fn` may
// keep it beyond the life of `items`.
template <class T, class Fn>
void ForEachBatch(const std::vector<T>& items, Fn fn) {
  for (size_t start = 0; start < items.size(); start += kBatchSize) {
    size_t end = std::min(start + kBatchSize, items.size());
    fn(std::vector<T>(items.begin() + start, items.begin() + end));
  }
}

}  // namespace

base::Error fetchElasticsearchDomains(const APIBuilders& builders, const base::Context& ctx,
                                      const models::RegionID& region,
                                      const models::AccountID& account, ResourceQueue& resources,
                                      WarningQueue& warnings) {
  // Both clients are built before any AWS call, so a failure to build either one is returned as an
  // error with nothing sent.
  auto es_api = builders.elasticAPIBuilder(region, account);
  if (!es_api) return es_api.error();
  auto aoss_api = builders.openSearchServerlessAPIBuilder(region, account);
  if (!aoss_api) return aoss_api.error();
  std::shared_ptr<platform::aws::ElasticsearchAPI> es_client = std::move(*es_api);
  std::shared_ptr<platform::aws::OpenSearchServerlessAPI> aoss_client = std::move(*aoss_api);

  auto domains = es_client->ListDomainNames(ctx, es::ListDomainNamesInput{});
  if (!domains) {
    warnings.SendUnwatched(domains.error().Message());
    return {};
  }
  // Only the first page of collections is read.
  auto collections = aoss_client->ListCollections(ctx, aoss::ListCollectionsInput{});
  // The domains listed above are given up as well: one failed listing means a warning and no
  // resources from this fetch.
  if (!collections) {
    warnings.SendUnwatched(collections.error().Message());
    return {};
  }
  if (domains->DomainNames.empty() && collections->CollectionSummaries.empty()) return {};

  // The tasks below refer to the clients, the queues and other locals of this function by
  // reference, so no return may be added between here and the Wait at the end without joining them
  // first.
  base::TaskGroup group(ctx);
  const base::Context& gctx = group.context();
  // A batch task that cannot start is one warning, as its call's failure.
  auto refused = [&](std::string_view service_id, std::string_view operation) {
    // The two names are captured by value because the returned handler outlives this call, whose
    // parameters end with it.
    return [&warnings, service_id, operation](const base::Error& err) {
      warnings.SendUnwatched(
          platform::aws::NewOperationError(service_id, operation, err).Message());
    };
  };

  ForEachBatch(domains->DomainNames, [&](std::vector<es::DomainInfo> batch) {
    // The batch is moved into the task because the callback's parameter is gone once Go returns,
    // perhaps before the task has run.
    group.Go(
        [&, batch = std::move(batch)]() -> base::Error {
          es::DescribeElasticsearchDomainsInput in;
          for (const auto& d : batch) in.DomainNames.push_back(d.DomainName);
          auto described = es_client->DescribeElasticsearchDomains(gctx, in);
          if (!described) {
            warnings.SendUnwatched(described.error().Message());
            return {};
          }
          for (auto& domain : described->DomainStatusList) {
            if (SkipVersion(domain.ElasticsearchVersion)) continue;
            models::Resource r{
                .ID = domain.DomainId,
                .Name = domain.DomainName,
                .Endpoint = ChooseEndpoint(domain),
                .ARN = domain.ARN,
                .RegionID = region,
                .AccountID = account,
                .OpenSearchInfo = {.Serverless = false,
                                   .ElasticsearchVersion =
                                       domain.ElasticsearchVersion.value_or("")},
            };
            // A failed send is the task's own error and reaches the caller through the group,
            // unlike a failed describe call, which ends as a warning and success.
            if (auto e = resources.Send(gctx, std::move(r))) return e;
          }
          return {};
        },
        refused(es::kServiceID, "DescribeElasticsearchDomains"));
  });

  ForEachBatch(collections->CollectionSummaries, [&](std::vector<aoss::CollectionSummary> batch) {
    group.Go(
        [&, batch = std::move(batch)]() -> base::Error {
          aoss::BatchGetCollectionInput in;
          for (const auto& c : batch) in.Names.push_back(c.Name);
          auto got = aoss_client->BatchGetCollection(gctx, in);
          if (!got) {
            warnings.SendUnwatched(got.error().Message());
            return {};
          }
          // Collections pass no version check and leave ElasticsearchVersion unset. The details
          // are not read again, so their fields can be moved out.
          for (auto& c : got->CollectionDetails) {
            models::Resource r{
                .ID = std::move(c.Id),
                .Name = std::move(c.Name),
                .Endpoint = std::move(c.CollectionEndpoint),
                .ARN = std::move(c.Arn),
                .RegionID = region,
                .AccountID = account,
                .OpenSearchInfo = {.Serverless = true},
            };
            if (auto e = resources.Send(gctx, std::move(r))) return e;
          }
          return {};
        },
        refused(aoss::kServiceID, "BatchGetCollection"));
  });

  return group.Wait();
}

}  // namespace app::client::aws
