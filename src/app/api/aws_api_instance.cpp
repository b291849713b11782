/*
 * Passes account, region and resource requests on to three owned clients, any of which may be
 * null. Each getter takes the same path: it calls its client, or makes a failure from the stored
 * start error when there is none, then logs a failure and still returns it to the caller. Regions
 * are also sorted on the way back. The getters change no member, so concurrent calls depend only
 * on the clients and the logger allowing them.
 */
#include "app/api/aws_api_instance.h"

#include <algorithm>

#include "base/format.h"

namespace app::api {

AwsAPIInstance::AwsAPIInstance(std::shared_ptr<runtime::log::Logger> logger,
                               std::unique_ptr<RegionsClient> regions_client,
                               std::unique_ptr<AccountsClient> accounts_client,
                               std::unique_ptr<ResourcesClient> resources_client,
                               base::Error unavailable)
    : logger_(std::move(logger)),
      regions_client_(std::move(regions_client)),
      accounts_client_(std::move(accounts_client)),
      resources_client_(std::move(resources_client)),
      unavailable_(std::move(unavailable)) {}

// A default-constructed error tests false and gives the plain text; a stored cause is appended
// after a colon.
base::Error AwsAPIInstance::Unavailable() const {
  if (unavailable_) return base::Errorf("AWS clients are not available: %w", unavailable_);
  return base::Error::New("AWS clients are not available");
}

base::Result<models::AccountsResponse> AwsAPIInstance::GetAccounts(const base::Context& ctx,
                                                                   bool traversal_fetch) const {
  // The second arm is spelled as a full Result so that both arms have one type and `res` can be
  // declared with auto.
  auto res = accounts_client_ ? accounts_client_->FetchAccounts(ctx, traversal_fetch)
                              : base::Result<models::AccountsResponse>(base::Fail(Unavailable()));
  if (!res) logger_->Error("error fetching accounts", {"error", res.error()});
  return res;
}

base::Result<models::RegionsResponse> AwsAPIInstance::GetRegions(
    const base::Context& ctx, const models::ServiceID& service) const {
  auto res = regions_client_ ? regions_client_->FetchRegions(ctx, service)
                             : base::Result<models::RegionsResponse>(base::Fail(Unavailable()));
  if (!res) {
    logger_->Error("error fetching regions", {"error", res.error()});
    // Leaves before the sort, because a failed result has no response to look into.
    return res;
  }
  // A response without a list stays without one; a list that is present is sorted in place inside
  // the result.
  if (auto& regions = res->Regions) SortByName(*regions);
  return res;
}

base::Result<models::ResourcesResponse> AwsAPIInstance::GetResources(
    const base::Context& ctx, const models::ServiceID& service,
    const std::vector<models::RegionID>& regions,
    const std::vector<models::AccountID>& accounts) const {
  // Both lists go through unchanged, empty and repeated items included.
  auto res = resources_client_ ? resources_client_->FetchResources(ctx, service, regions, accounts)
                               : base::Result<models::ResourcesResponse>(base::Fail(Unavailable()));
  if (!res) logger_->Error("error fetching resources", {"error", res.error()});
  return res;
}

std::unique_ptr<AwsAPIInstance> New(std::unique_ptr<RegionsClient> regions_client,
                                    std::unique_ptr<AccountsClient> accounts_client,
                                    std::unique_ptr<ResourcesClient> resources_client,
                                    base::Error unavailable) {
  return std::make_unique<AwsAPIInstance>(runtime::log::New(), std::move(regions_client),
                                          std::move(accounts_client), std::move(resources_client),
                                          std::move(unavailable));
}

// Capitals sort ahead of small letters: "US East" comes before "eu west", as 'U' is 0x55 and 'e'
// is 0x65.
void SortByName(std::vector<models::Region>& regions) {
  // std::string compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), so this is the byte-wise order of the UTF-8 text.
  std::stable_sort(
      regions.begin(), regions.end(),
      [](const models::Region& a, const models::Region& b) { return a.Name < b.Name; });
}

}  // namespace app::api
