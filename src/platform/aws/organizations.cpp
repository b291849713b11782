/*
 * Lists the accounts and the organizational units below one parent in AWS Organizations. Both
 * methods send the same body, built by ParentBody, and differ in the operation name and in the
 * reply array they read. Each call returns one page, to be continued with its NextToken. To cover
 * a whole tree, a caller lists the units of a parent and repeats both calls for each unit found.
 */
#include "platform/aws/organizations.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = organizations::kServiceID,
    .EndpointPrefix = "organizations",
    .SigningName = "organizations",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "AWSOrganizationsV20161128",
    .APIVersion = "2016-11-28",
};

// Shared by ParentBody and both reply parsers, so a change here affects the requests and the
// tokens read back.
constexpr wire::Paging kPaging{
    .max_results = "MaxResults", .next_token = "NextToken", .token_first = true};

// The request of a listing below a parent.
std::string ParentBody(const std::string& parent, const std::optional<int32_t>& max_results,
                       const std::optional<std::string>& next_token) {
  base::JsonWriter w;
  // The object stays open after ParentId so that WritePaging can add its members to it. ParentId
  // is written even when empty; with no paging set, parent "ou-1" gives {"ParentId":"ou-1"}.
  w.BeginObject().Key("ParentId").String(parent);
  wire::WritePaging(w, kPaging, max_results, next_token);
  w.EndObject();
  return w.Take();
}

class OrganizationsClient : public OrganizationsAPI {
 public:
  explicit OrganizationsClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<organizations::ListAccountsForParentOutput> ListAccountsForParent(
      const base::Context& ctx, const organizations::ListAccountsForParentInput& in) override {
    OperationRequest op{.Name = "ListAccountsForParent",
                        .Body = ParentBody(in.ParentId, in.MaxResults, in.NextToken)};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      organizations::ListAccountsForParentOutput out;
      // The service returns accounts directly under the parent, not those in nested units. Status
      // is kept as the service's text, so suspended accounts are not filtered out here.
      for (const wire::Json* a : wire::Array(doc, "Accounts")) {
        out.Accounts.push_back({
            .Id = wire::Str(*a, "Id"),
            .Arn = wire::Str(*a, "Arn"),
            .Email = wire::Str(*a, "Email"),
            .Name = wire::Str(*a, "Name"),
            .Status = wire::Str(*a, "Status"),
            .JoinedMethod = wire::Str(*a, "JoinedMethod"),
        });
      }
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

  base::Result<organizations::ListOrganizationalUnitsForParentOutput>
  ListOrganizationalUnitsForParent(
      const base::Context& ctx,
      const organizations::ListOrganizationalUnitsForParentInput& in) override {
    OperationRequest op{.Name = "ListOrganizationalUnitsForParent",
                        .Body = ParentBody(in.ParentId, in.MaxResults, in.NextToken)};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      organizations::ListOrganizationalUnitsForParentOutput out;
      // The Id of each unit can serve as ParentId in a further call, which is how the levels below
      // are reached.
      for (const wire::Json* u : wire::Array(doc, "OrganizationalUnits")) {
        out.OrganizationalUnits.push_back({.Id = wire::Str(*u, "Id"),
                                           .Arn = wire::Str(*u, "Arn"),
                                           .Name = wire::Str(*u, "Name")});
      }
      // A page may hold few or no entries and still carry a token, so callers should go by the
      // token, not by the number of entries, to find the end.
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<OrganizationsAPI> NewOrganizationsClient(const Config& cfg) {
  return std::make_shared<OrganizationsClient>(cfg);
}

}  // namespace platform::aws
