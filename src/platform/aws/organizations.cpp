#include "platform/aws/organizations.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = "Organizations",
    .EndpointPrefix = "organizations",
    .SigningName = "organizations",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "AWSOrganizationsV20161128",
    .APIVersion = "2016-11-28",
};

std::string ParentBody(const std::string& parent, const std::optional<std::string>& next_token,
                       const std::optional<int32_t>& max_results) {
  base::JsonWriter w;
  w.BeginObject().Key("ParentId").String(parent);
  if (next_token) w.Key("NextToken").String(*next_token);
  if (max_results) w.Key("MaxResults").Int(*max_results);
  w.EndObject();
  return w.Take();
}

class OrganizationsClient : public OrganizationsAPI {
 public:
  explicit OrganizationsClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<organizations::ListAccountsForParentOutput> ListAccountsForParent(
      const base::Context& ctx, const organizations::ListAccountsForParentInput& in) override {
    auto doc = wire::InvokeJson(client_, ctx,
                                {.Name = "ListAccountsForParent",
                                 .Body = ParentBody(in.ParentId, in.NextToken, in.MaxResults)});
    if (!doc) return base::Fail(doc.error());
    organizations::ListAccountsForParentOutput out;
    for (const wire::Json* a : wire::Array(*doc, "Accounts")) {
      out.Accounts.push_back({
          .Id = wire::Str(*a, "Id"),
          .Arn = wire::Str(*a, "Arn"),
          .Email = wire::Str(*a, "Email"),
          .Name = wire::Str(*a, "Name"),
          .Status = wire::Str(*a, "Status"),
          .JoinedMethod = wire::Str(*a, "JoinedMethod"),
      });
    }
    out.NextToken = wire::OptStr(*doc, "NextToken");
    return out;
  }

  base::Result<organizations::ListOrganizationalUnitsForParentOutput>
  ListOrganizationalUnitsForParent(
      const base::Context& ctx,
      const organizations::ListOrganizationalUnitsForParentInput& in) override {
    auto doc = wire::InvokeJson(client_, ctx,
                                {.Name = "ListOrganizationalUnitsForParent",
                                 .Body = ParentBody(in.ParentId, in.NextToken, in.MaxResults)});
    if (!doc) return base::Fail(doc.error());
    organizations::ListOrganizationalUnitsForParentOutput out;
    for (const wire::Json* u : wire::Array(*doc, "OrganizationalUnits")) {
      out.OrganizationalUnits.push_back(
          {.Id = wire::Str(*u, "Id"), .Arn = wire::Str(*u, "Arn"), .Name = wire::Str(*u, "Name")});
    }
    out.NextToken = wire::OptStr(*doc, "NextToken");
    return out;
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<OrganizationsAPI> NewOrganizationsClient(const Config& cfg) {
  return std::make_shared<OrganizationsClient>(cfg);
}

}  // namespace platform::aws
