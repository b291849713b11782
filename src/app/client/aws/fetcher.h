// What a service's fetcher is: the search of one region and account for that
// service's resources. Each fetcher is declared in its fetch_<service>.h;
// resource discovery finds it through the service's descriptor.
#pragma once

#include <string>
#include <string_view>

#include "app/client/aws/api_builders.h"
#include "app/models/ids.h"
#include "app/models/resource.h"
#include "base/context.h"
#include "base/error.h"
#include "base/handoff_queue.h"

namespace app::client::aws {

using ResourceQueue = base::HandoffQueue<models::Resource>;
using WarningQueue = base::HandoffQueue<std::string>;

// A fetcher hands every resource it finds to `resources` (giving up with the
// context's error when the context ends first) and every warning to
// `warnings`; failed AWS calls become warnings. It returns an error only when
// the whole request is to fail. It never closes a queue, and tasks it starts
// have ended when it returns.
// The AWS operation a fetcher calls first, named as AWS error texts name it
// ("amp", "ListWorkspaces"): a fetcher that cannot start gives one warning in
// that operation's form.
struct FirstOperation {
  std::string_view service_id;
  std::string_view operation;
};

using fetchResourcesFn = base::Error(const APIBuilders& builders, const base::Context& ctx,
                                     const models::RegionID& region,
                                     const models::AccountID& account, ResourceQueue& resources,
                                     WarningQueue& warnings);

}  // namespace app::client::aws
