// IoT TwinMaker: workspaces of one region and account with the dashboard
// role their tags name.
#pragma once

#include "app/client/aws/fetcher.h"

namespace app::client::aws {

base::Error fetchTwinMakerResources(const APIBuilders& builders, const base::Context& ctx,
                                    const models::RegionID& region,
                                    const models::AccountID& account, ResourceQueue& resources,
                                    WarningQueue& warnings);

}  // namespace app::client::aws
