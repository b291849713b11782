#include "platform/aws/athena.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = "Athena",
    .EndpointPrefix = "athena",
    .SigningName = "athena",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "AmazonAthena",
    .APIVersion = "2017-05-18",
};

void OptionalMembers(base::JsonWriter& w, const std::optional<std::string>& next_token,
                     const std::optional<int32_t>& max_results) {
  if (next_token) w.Key("NextToken").String(*next_token);
  if (max_results) w.Key("MaxResults").Int(*max_results);
}

class AthenaClient : public AthenaAPI {
 public:
  explicit AthenaClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<athena::ListDataCatalogsOutput> ListDataCatalogs(
      const base::Context& ctx, const athena::ListDataCatalogsInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    OptionalMembers(w, in.NextToken, in.MaxResults);
    if (in.WorkGroup) w.Key("WorkGroup").String(*in.WorkGroup);
    w.EndObject();
    auto doc = wire::InvokeJson(client_, ctx, {.Name = "ListDataCatalogs", .Body = w.Take()});
    if (!doc) return base::Fail(doc.error());
    athena::ListDataCatalogsOutput out;
    for (const wire::Json* c : wire::Array(*doc, "DataCatalogsSummary")) {
      out.DataCatalogsSummary.push_back(
          {.CatalogName = wire::OptStr(*c, "CatalogName"), .Type = wire::Str(*c, "Type")});
    }
    out.NextToken = wire::OptStr(*doc, "NextToken");
    return out;
  }

  base::Result<athena::ListDatabasesOutput> ListDatabases(
      const base::Context& ctx, const athena::ListDatabasesInput& in) override {
    base::JsonWriter w;
    w.BeginObject().Key("CatalogName").String(in.CatalogName);
    OptionalMembers(w, in.NextToken, in.MaxResults);
    if (in.WorkGroup) w.Key("WorkGroup").String(*in.WorkGroup);
    w.EndObject();
    auto doc = wire::InvokeJson(client_, ctx, {.Name = "ListDatabases", .Body = w.Take()});
    if (!doc) return base::Fail(doc.error());
    athena::ListDatabasesOutput out;
    for (const wire::Json* d : wire::Array(*doc, "DatabaseList")) {
      out.DatabaseList.push_back(
          {.Name = wire::OptStr(*d, "Name"), .Description = wire::Str(*d, "Description")});
    }
    out.NextToken = wire::OptStr(*doc, "NextToken");
    return out;
  }

  base::Result<athena::ListWorkGroupsOutput> ListWorkGroups(
      const base::Context& ctx, const athena::ListWorkGroupsInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    OptionalMembers(w, in.NextToken, in.MaxResults);
    w.EndObject();
    auto doc = wire::InvokeJson(client_, ctx, {.Name = "ListWorkGroups", .Body = w.Take()});
    if (!doc) return base::Fail(doc.error());
    athena::ListWorkGroupsOutput out;
    for (const wire::Json* g : wire::Array(*doc, "WorkGroups")) {
      out.WorkGroups.push_back({.Name = wire::OptStr(*g, "Name"),
                                .State = wire::Str(*g, "State"),
                                .Description = wire::Str(*g, "Description")});
    }
    out.NextToken = wire::OptStr(*doc, "NextToken");
    return out;
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<AthenaAPI> NewAthenaClient(const Config& cfg) {
  return std::make_shared<AthenaClient>(cfg);
}

}  // namespace platform::aws
