// Amazon Managed Service for Prometheus workspaces of one region and account.
#pragma once

#include "app/client/aws/fetcher.h"

namespace app::client::aws {

base::Error fetchPrometheusWorkspaces(const APIBuilders& builders, const base::Context& ctx,
                                      const models::RegionID& region,
                                      const models::AccountID& account, ResourceQueue& resources,
                                      WarningQueue& warnings);

}  // namespace app::client::aws
