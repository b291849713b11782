// Whether an account is a CloudWatch cross-account monitoring account in a
// region: one resource per region and account, carrying the answer.
#pragma once

#include "app/client/aws/fetcher.h"

namespace app::client::aws {

base::Error fetchCloudwatchResources(const APIBuilders& builders, const base::Context& ctx,
                                     const models::RegionID& region,
                                     const models::AccountID& account, ResourceQueue& resources,
                                     WarningQueue& warnings);

}  // namespace app::client::aws
