// AWS service clients for one (region, account) pair: the configuration they
// start from, the role they assume in member accounts, and the builders that
// resource discovery calls to get a fresh client per fetcher call.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/application/config.h"
#include "app/client/aws/api_builders.h"
#include "app/models/ids.h"
#include "platform/aws/config.h"
#include "platform/aws/organizations.h"
#include "platform/aws/sts.h"

namespace app::application {

// Makes the STS client used to assume the organisation role; a seam for tests.
using STSClientFactory =
    std::function<std::shared_ptr<platform::aws::STSAPI>(const platform::aws::Config&)>;

// The configuration for a client of `region` working in `account`: a copy of
// the defaults in that region, with the default credentials when no units are
// configured or the account is the workspace's own, and otherwise with cached
// credentials of the role "arn:aws:iam::<account>:role/<OrgRoleName>",
// assumed through a new STS client in `region`. Never fails: a role that
// cannot be assumed shows up as the error of the client's first call.
platform::aws::Config regionalConfig(const models::RegionID& region,
                                     const models::AccountID& account,
                                     const platform::aws::Config& defaults,
                                     const awsConfig& settings,
                                     const STSClientFactory& new_sts = platform::aws::NewSTSClient);

// How a builder makes its service client from a configuration; the AWS API
// client's constructor unless a test substitutes one.
template <class API>
using ClientFactory = std::function<std::shared_ptr<API>(const platform::aws::Config&)>;

// What a test may substitute in a builder besides its client factory.
struct BuilderOptions {
  STSClientFactory new_sts = platform::aws::NewSTSClient;
};

// A builder keeps the shared defaults and its own copy of the settings; a
// call computes regionalConfig and makes a new client from it, so nothing
// (credentials included) is shared between two calls. It never fails.
template <class API>
client::aws::APIBuilder<API> newAPIBuilder(std::shared_ptr<const platform::aws::Config> defaults,
                                           awsConfig settings, ClientFactory<API> new_client,
                                           BuilderOptions options = {}) {
  return [defaults = std::move(defaults), settings = std::move(settings),
          new_client = std::move(new_client), options = std::move(options)](
             const models::RegionID& region,
             const models::AccountID& account) -> base::Result<std::shared_ptr<API>> {
    return new_client(regionalConfig(region, account, *defaults, settings, options.new_sts));
  };
}

// The builders of resource discovery, each making clients of its service
// through the AWS API client.
client::aws::APIBuilders newAPIBuilders(std::shared_ptr<const platform::aws::Config> defaults,
                                        const awsConfig& settings);

// The one Organizations client of account discovery: the defaults as loaded
// (no region set here, no role assumed, the default credentials).
std::shared_ptr<platform::aws::OrganizationsAPI> newOrganizationsClient(
    const platform::aws::Config& defaults);

}  // namespace app::application
