#include "platform/aws/opensearchserverless.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = "OpenSearchServerless",
    .EndpointPrefix = "aoss",
    .SigningName = "aoss",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.0",
    .TargetPrefix = "OpenSearchServerless",
    .APIVersion = "2021-11-01",
};

class OpenSearchServerlessClient : public OpenSearchServerlessAPI {
 public:
  explicit OpenSearchServerlessClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<opensearchserverless::BatchGetCollectionOutput> BatchGetCollection(
      const base::Context& ctx, const opensearchserverless::BatchGetCollectionInput& in) override {
    OperationRequest op;
    op.Name = "BatchGetCollection";
    base::JsonWriter w;
    w.BeginObject();
    if (!in.Ids.empty()) {
      w.Key("ids").BeginArray();
      for (const auto& id : in.Ids) w.String(id);
      w.EndArray();
    }
    if (!in.Names.empty()) {
      w.Key("names").BeginArray();
      for (const auto& name : in.Names) w.String(name);
      w.EndArray();
    }
    w.EndObject();
    op.Body = w.Take();
    auto doc = wire::InvokeJson(client_, ctx, op);
    if (!doc) return base::Fail(doc.error());
    opensearchserverless::BatchGetCollectionOutput out;
    for (const wire::Json* c : wire::Array(*doc, "collectionDetails")) {
      out.CollectionDetails.push_back({
          .Id = wire::Str(*c, "id"),
          .Name = wire::Str(*c, "name"),
          .Arn = wire::Str(*c, "arn"),
          .CollectionEndpoint = wire::Str(*c, "collectionEndpoint"),
          .DashboardEndpoint = wire::Str(*c, "dashboardEndpoint"),
          .Status = wire::Str(*c, "status"),
          .Type = wire::Str(*c, "type"),
          .Description = wire::Str(*c, "description"),
      });
    }
    for (const wire::Json* e : wire::Array(*doc, "collectionErrorDetails")) {
      out.CollectionErrorDetails.push_back({
          .Id = wire::Str(*e, "id"),
          .Name = wire::Str(*e, "name"),
          .ErrorCode = wire::Str(*e, "errorCode"),
          .ErrorMessage = wire::Str(*e, "errorMessage"),
      });
    }
    return out;
  }

  base::Result<opensearchserverless::ListCollectionsOutput> ListCollections(
      const base::Context& ctx, const opensearchserverless::ListCollectionsInput& in) override {
    OperationRequest op;
    op.Name = "ListCollections";
    base::JsonWriter w;
    w.BeginObject();
    if (in.CollectionFilters) {
      w.Key("collectionFilters").BeginObject();
      if (in.CollectionFilters->Name) w.Key("name").String(*in.CollectionFilters->Name);
      if (in.CollectionFilters->Status) w.Key("status").String(*in.CollectionFilters->Status);
      w.EndObject();
    }
    if (in.MaxResults) w.Key("maxResults").Int(*in.MaxResults);
    if (in.NextToken) w.Key("nextToken").String(*in.NextToken);
    w.EndObject();
    op.Body = w.Take();
    auto doc = wire::InvokeJson(client_, ctx, op);
    if (!doc) return base::Fail(doc.error());
    opensearchserverless::ListCollectionsOutput out;
    for (const wire::Json* c : wire::Array(*doc, "collectionSummaries")) {
      out.CollectionSummaries.push_back({.Id = wire::Str(*c, "id"),
                                         .Name = wire::Str(*c, "name"),
                                         .Arn = wire::Str(*c, "arn"),
                                         .Status = wire::Str(*c, "status")});
    }
    out.NextToken = wire::OptStr(*doc, "nextToken");
    return out;
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<OpenSearchServerlessAPI> NewOpenSearchServerlessClient(const Config& cfg) {
  return std::make_shared<OpenSearchServerlessClient>(cfg);
}

}  // namespace platform::aws
