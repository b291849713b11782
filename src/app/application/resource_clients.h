// Client selection: the development clients in development mode, otherwise
// the clients of the AWS set-up.
#pragma once

#include <memory>

#include "app/api/client_interfaces.h"
#include "app/application/config.h"
#include "runtime/log/logger.h"

namespace app::application {

struct ResourceClients {
  std::unique_ptr<api::RegionsClient> regions;
  std::unique_ptr<api::AccountsClient> accounts;
  std::unique_ptr<api::ResourcesClient> resources;
  // Why the clients are absent, when they are.
  base::Error unavailable;
};

ResourceClients buildResourceClients(runtime::log::Logger& logger, const awsConfig& config);

}  // namespace app::application
