// Redshift: provisioned clusters and serverless workgroups of one region and
// account.
#pragma once

#include "app/client/aws/fetcher.h"

namespace app::client::aws {

base::Error fetchRedshiftResources(const APIBuilders& builders, const base::Context& ctx,
                                   const models::RegionID& region, const models::AccountID& account,
                                   ResourceQueue& resources, WarningQueue& warnings);

}  // namespace app::client::aws
