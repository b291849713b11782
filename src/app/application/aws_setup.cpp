#include "app/application/aws_setup.h"

#include <memory>
#include <utility>

#include "app/application/aws_clients.h"
#include "app/client/aws/accounts_client.h"
#include "app/client/aws/regions_client.h"
#include "app/client/aws/resources_client.h"

namespace app::application {

ResourceClients newAWSClients(runtime::log::Logger& logger, const awsConfig& config,
                              const platform::aws::LoadOptions& load_options) {
  auto loaded = platform::aws::LoadDefaultConfig(load_options);
  if (!loaded) {
    // Start-up goes on: the endpoints that need AWS then say why they cannot.
    logger.Error("cannot initialize AWS SDK", {"error", loaded.error()});
    return ResourceClients{.unavailable = loaded.error()};
  }
  auto defaults = std::make_shared<const platform::aws::Config>(std::move(*loaded));

  auto org = newOrganizationsClient(*defaults);
  auto accounts = std::make_shared<client::aws::AccountsClient>(config.OrganizationalUnits, org);
  auto resources = std::make_shared<client::aws::ResourcesClient>(newAPIBuilders(defaults, config));
  return ResourceClients{
      .regions = std::make_shared<client::aws::RegionsClient>(),
      .accounts = std::move(accounts),
      .resources = std::move(resources),
      .unavailable = base::Error(),
  };
}

}  // namespace app::application
