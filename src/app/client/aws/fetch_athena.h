// Athena: every (catalog, database, workgroup) combination of one region and
// account, as the data source needs all three to run a query.
#pragma once

#include "app/client/aws/fetcher.h"

namespace app::client::aws {

base::Error fetchAthenaCatalogs(const APIBuilders& builders, const base::Context& ctx,
                                const models::RegionID& region, const models::AccountID& account,
                                ResourceQueue& resources, WarningQueue& warnings);

}  // namespace app::client::aws
