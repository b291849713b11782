// The AWS client set-up run once at start when development mode is off: loads
// the default AWS configuration and builds the discovery clients over it.
#pragma once

#include "app/application/config.h"
#include "app/application/resource_clients.h"
#include "platform/aws/config.h"
#include "runtime/log/logger.h"

namespace app::application {

// The regions, accounts and resources clients over the default AWS
// configuration. When it cannot be loaded, logs "cannot initialize AWS SDK"
// once and returns no clients, with `unavailable` holding the load error.
ResourceClients newAWSClients(runtime::log::Logger& logger, const awsConfig& config,
                              const platform::aws::LoadOptions& load_options = {});

}  // namespace app::application
