#include "app/application/resource_clients.h"

#include "app/client/inmem/clients.h"
#include "app/client/inmem/dev_data.h"

namespace app::application {

ResourceClients buildResourceClients(runtime::log::Logger& logger, const awsConfig& config) {
  if (config.DevMode) {
    logger.Warn("AWS SDK not used - using fake data instead...");
    return ResourceClients{
        .regions = std::make_shared<client::inmem::RegionsClient>(client::inmem::DevRegions()),
        .accounts = std::make_shared<client::inmem::AccountsClient>(client::inmem::DevAccounts()),
        .resources = client::inmem::NewResourcesClient(),
        .unavailable = base::Error(),
    };
  }
  // AWS discovery is not wired in yet: no clients, and the endpoints that
  // need them say so.
  return ResourceClients{
      .unavailable = base::Error::New("AWS discovery is not built into this version"),
  };
}

}  // namespace app::application
