/*
 * Looks up OpenSearch Serverless collections over the AWS JSON protocol, either as a paged list of
 * summaries or as full details for given IDs or names. Both methods build a JSON body, hand it to
 * the shared ServiceClient and convert the reply in a lambda. A caller usually lists first and
 * then asks for details, because the endpoints come back from BatchGetCollection alone.
 */
#include "platform/aws/opensearchserverless.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

// In the AWS JSON protocol a header names the operation as target prefix, dot, operation, such as
// OpenSearchServerless.ListCollections. That is why the requests below set a Name but no Path.
constexpr ServiceInfo kService{
    .ServiceID = opensearchserverless::kServiceID,
    .EndpointPrefix = "aoss",
    .SigningName = "aoss",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.0",
    .TargetPrefix = "OpenSearchServerless",
    .APIVersion = "2021-11-01",
};

constexpr wire::Paging kPaging{.max_results = "maxResults", .next_token = "nextToken"};

class OpenSearchServerlessClient : public OpenSearchServerlessAPI {
 public:
  explicit OpenSearchServerlessClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<opensearchserverless::BatchGetCollectionOutput> BatchGetCollection(
      const base::Context& ctx, const opensearchserverless::BatchGetCollectionInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    // An empty list is left out rather than sent as []. With IDs {"a"} and no names the body is
    // {"ids":["a"]}; with both lists empty it is {}.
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
    OperationRequest op{.Name = "BatchGetCollection", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      opensearchserverless::BatchGetCollectionOutput out;
      for (const wire::Json* c : wire::Array(doc, "collectionDetails")) {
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
      // Collections the service could not return are reported here inside a successful reply. They
      // do not turn the Result into an error, so callers have to look at this list as well.
      for (const wire::Json* e : wire::Array(doc, "collectionErrorDetails")) {
        out.CollectionErrorDetails.push_back({
            .Id = wire::Str(*e, "id"),
            .Name = wire::Str(*e, "name"),
            .ErrorCode = wire::Str(*e, "errorCode"),
            .ErrorMessage = wire::Str(*e, "errorMessage"),
        });
      }
      return out;
    });
  }

  base::Result<opensearchserverless::ListCollectionsOutput> ListCollections(
      const base::Context& ctx, const opensearchserverless::ListCollectionsInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    // The filter object and its two fields are optional separately: a filter with neither field
    // set is still written, as "collectionFilters":{}. Its EndObject must come before WritePaging,
    // or the paging fields would land inside the filter.
    if (in.CollectionFilters) {
      w.Key("collectionFilters").BeginObject();
      if (in.CollectionFilters->Name) w.Key("name").String(*in.CollectionFilters->Name);
      if (in.CollectionFilters->Status) w.Key("status").String(*in.CollectionFilters->Status);
      w.EndObject();
    }
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    w.EndObject();
    OperationRequest op{.Name = "ListCollections", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      opensearchserverless::ListCollectionsOutput out;
      for (const wire::Json* c : wire::Array(doc, "collectionSummaries")) {
        out.CollectionSummaries.push_back({.Id = wire::Str(*c, "id"),
                                           .Name = wire::Str(*c, "name"),
                                           .Arn = wire::Str(*c, "arn"),
                                           .Status = wire::Str(*c, "status")});
      }
      // The token continues the listing when sent back as NextToken; the filters are not carried
      // over here, so the caller passes them again with each page.
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<OpenSearchServerlessAPI> NewOpenSearchServerlessClient(const Config& cfg) {
  return std::make_shared<OpenSearchServerlessClient>(cfg);
}

}  // namespace platform::aws
