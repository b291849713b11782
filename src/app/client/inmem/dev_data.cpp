/*
 * Builds the fixed development records, making new vectors on each call so that the caller owns
 * what it gets. The three lists belong together: resources refer to regions and accounts by ID,
 * and a changed ID has to be changed in all of them or the filter of the resources client stops
 * matching.
 */
#include "app/client/inmem/dev_data.h"

#include <string>

namespace app::client::inmem {

std::vector<models::Region> DevRegions() {
  return {
      {.ID = "eu-west-1", .Name = "Europe (Ireland)", .Endpoint = "ec2.eu-west-1.amazonaws.com"},
      {.ID = "us-east-2", .Name = "US East (Ohio)", .Endpoint = "ec2.us-east-2.amazonaws.com"},
  };
}

// These IDs are the ones the resources below carry as their account.
std::vector<models::Account> DevAccounts() {
  return {
      {.ARN = "arn:aws:organizations::805628774967:account/o-d9z7kohpyf/278723625599",
       .Email = "admin@example.com",
       .ID = "278723625599",
       .Name = "Halvern Admin",
       .Status = "ACTIVE"},
      {.ARN = "arn:aws:organizations::805628774967:account/o-d9z7kohpyf/418723625500",
       .Email = "developer@example.com",
       .ID = "418723625500",
       .Name = "Halvern Dev",
       .Status = "ACTIVE"},
  };
}

namespace {

// Fills the members the development resources vary in; the others keep their defaults, so
// TwinMakerInfo stays absent.
models::Resource DevResource(std::string id, std::string name, std::string arn, std::string region,
                             std::string account, std::string es_version) {
  models::Resource r;
  // Built first, because the next line moves `id` away.
  r.Endpoint = "https://aps-workspaces.us-east-2.amazonaws.com/workspaces/" + id + "/";
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.ARN = std::move(arn);
  r.RegionID = std::move(region);
  r.AccountID = std::move(account);
  r.OpenSearchInfo.ElasticsearchVersion = std::move(es_version);
  return r;
}

}  // namespace

// Resources 1 and 3 lie in us-east-2 under the first account, the other three in eu-west-1 under
// the second, so crossing region and account finds nothing. Resource 3 has no name and no version,
// which shows how the JSON looks when those keys are left out; the versions of the others cover
// both the plain and the "OpenSearch_" form.
std::vector<models::Resource> DevResources() {
  return {
      DevResource("resource-1", "Resource 1",
                  "arn:aws:workspaces::805628774967:workspace/o-d9z7kohpyf/278723", "us-east-2",
                  "278723625599", "7.8"),
      DevResource("resource-2", "Resource 2",
                  "arn:aws:workspaces::749678056287:workspace/o-d9z7kohpyf/723278", "eu-west-1",
                  "418723625500", "OpenSearch_1.0"),
      DevResource("resource-3", "",
                  "arn:aws:workspaces::780567496287:workspace/o-d9z7kohpyf/232778", "us-east-2",
                  "278723625599", ""),
      DevResource("resource-4", "Resource 4",
                  "arn:aws:workspaces::749678056287:workspace/o-d9z7kohpyf/723278", "eu-west-1",
                  "418723625500", "7.0"),
      DevResource("resource-5", "Resource 5",
                  "arn:aws:workspaces::749678056287:workspace/o-d9z7kohpyf/723278", "eu-west-1",
                  "418723625500", "6.8"),
  };
}

}  // namespace app::client::inmem
