/*
 * Chooses the discovery clients by DevMode: in-memory ones, or those of the AWS set-up, which
 * development mode never runs.
 */
#include "app/application/resource_clients.h"

#include "app/application/aws_setup.h"
#include "app/client/inmem/clients.h"
#include "app/client/inmem/dev_data.h"

namespace app::application {

ResourceClients buildResourceClients(runtime::log::Logger& logger, const awsConfig& config) {
  if (config.DevMode) {
    logger.Warn("AWS SDK not used - using fake data instead...");
    return ResourceClients{
        .regions = std::make_unique<client::inmem::RegionsClient>(client::inmem::DevRegions()),
        .accounts = std::make_unique<client::inmem::AccountsClient>(client::inmem::DevAccounts()),
        .resources = client::inmem::NewResourcesClient(),
        .unavailable = base::Error(),
    };
  }
  // A failed load still returns here, with the three client pointers null and unavailable set, so
  // check that before using a client.
  return newAWSClients(logger, config);
}

}  // namespace app::application
