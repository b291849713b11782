#include "app/application/aws_clients.h"

#include <utility>

#include "base/format.h"
#include "platform/aws/credentials.h"

namespace app::application {

namespace paws = platform::aws;

paws::Config regionalConfig(const models::RegionID& region, const models::AccountID& account,
                            const paws::Config& defaults, const awsConfig& settings,
                            const STSClientFactory& new_sts) {
  paws::Config cfg = defaults;
  cfg.Region = region;
  // Without organisational units there are no member accounts to reach.
  if (!settings.hasOrganizationalUnits()) return cfg;
  if (account == settings.WorkspaceAccountID) return cfg;

  // The partition is always "aws", whatever the region: the role ARN names
  // the commercial partition.
  std::string role_arn = base::Sprintf("arn:aws:iam::%s:role/%s", account, settings.OrgRoleName);
  // The STS client is made from the regional copy before its credentials are
  // replaced, so it calls STS in the requested region with the defaults.
  auto sts = new_sts(cfg);
  cfg.Credentials = paws::NewCredentialsCache(paws::NewAssumeRoleProvider(sts, role_arn));
  return cfg;
}

namespace {

template <class API>
client::aws::APIBuilder<API> MakeBuilder(std::shared_ptr<const paws::Config> defaults,
                                         awsConfig settings, ClientFactory<API> new_client,
                                         BuilderOptions options) {
  return [defaults = std::move(defaults), settings = std::move(settings),
          new_client = std::move(new_client), options = std::move(options)](
             const models::RegionID& region,
             const models::AccountID& account) -> base::Result<std::shared_ptr<API>> {
    return new_client(regionalConfig(region, account, *defaults, settings, options.new_sts));
  };
}

}  // namespace

client::aws::PromAPIBuilder promAPIBuilder(std::shared_ptr<const paws::Config> defaults,
                                           awsConfig settings,
                                           ClientFactory<paws::PrometheusAPI> new_client,
                                           BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::ElasticAPIBuilder elasticAPIBuilder(std::shared_ptr<const paws::Config> defaults,
                                                 awsConfig settings,
                                                 ClientFactory<paws::ElasticsearchAPI> new_client,
                                                 BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::AthenaAPIBuilder athenaAPIBuilder(std::shared_ptr<const paws::Config> defaults,
                                               awsConfig settings,
                                               ClientFactory<paws::AthenaAPI> new_client,
                                               BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::RedshiftAPIBuilder redshiftAPIBuilder(std::shared_ptr<const paws::Config> defaults,
                                                   awsConfig settings,
                                                   ClientFactory<paws::RedshiftAPI> new_client,
                                                   BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::RedshiftServerlessAPIBuilder redshiftServerlessAPIBuilder(
    std::shared_ptr<const paws::Config> defaults, awsConfig settings,
    ClientFactory<paws::RedshiftServerlessAPI> new_client, BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::TwinMakerAPIBuilder twinMakerAPIBuilder(std::shared_ptr<const paws::Config> defaults,
                                                     awsConfig settings,
                                                     ClientFactory<paws::TwinMakerAPI> new_client,
                                                     BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::OpenSearchServerlessAPIBuilder openSearchServerlessAPIBuilder(
    std::shared_ptr<const paws::Config> defaults, awsConfig settings,
    ClientFactory<paws::OpenSearchServerlessAPI> new_client, BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

client::aws::OAMAPIBuilder oamAPIBuilder(std::shared_ptr<const paws::Config> defaults,
                                         awsConfig settings, ClientFactory<paws::OAMAPI> new_client,
                                         BuilderOptions options) {
  return MakeBuilder(std::move(defaults), std::move(settings), std::move(new_client),
                     std::move(options));
}

std::shared_ptr<paws::OrganizationsAPI> newOrganizationsClient(const paws::Config& defaults) {
  return paws::NewOrganizationsClient(defaults);
}

}  // namespace app::application
