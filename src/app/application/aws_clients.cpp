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
  // AWS throttles per account: adaptive rate limiting keeps one limiter per
  // member account (and service and region).
  cfg.RateLimitScope = account;
  return cfg;
}

client::aws::APIBuilders newAPIBuilders(std::shared_ptr<const paws::Config> defaults,
                                        const awsConfig& settings) {
  return client::aws::MakeAPIBuilders(
      [&]<class API>(std::shared_ptr<API> (*new_client)(const paws::Config&)) {
        return newAPIBuilder<API>(defaults, settings, new_client);
      });
}

std::shared_ptr<paws::OrganizationsAPI> newOrganizationsClient(const paws::Config& defaults) {
  return paws::NewOrganizationsClient(defaults);
}

}  // namespace app::application
