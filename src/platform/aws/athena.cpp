/*
 * Implements AthenaAPI on top of ServiceClient, using its JSON protocol. The list calls share one
 * path: the input is written as a JSON object, wrapped in an OperationRequest under the
 * operation's name, and handed to wire::CallJson with a lambda that turns the answer document into
 * the typed output. A call covers one page, and the caller passes the returned NextToken back in
 * to ask for the next. The class is local to this unit, so callers get one through
 * NewAthenaClient.
 */
#include "platform/aws/athena.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

// ServiceClient::WireRequest joins TargetPrefix and the operation's name with a dot, so
// ListDatabases goes out with X-Amz-Target "AmazonAthena.ListDatabases" and content type
// application/x-amz-json-1.1.
constexpr ServiceInfo kService{
    .ServiceID = athena::kServiceID,
    .EndpointPrefix = "athena",
    .SigningName = "athena",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "AmazonAthena",
    .APIVersion = "2017-05-18",
};

// The lambdas read the answer's token through next_token as well, so one name serves both
// directions.
constexpr wire::Paging kPaging{
    .max_results = "MaxResults", .next_token = "NextToken", .token_first = true};

class AthenaClient : public AthenaAPI {
 public:
  explicit AthenaClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<athena::ListDataCatalogsOutput> ListDataCatalogs(
      const base::Context& ctx, const athena::ListDataCatalogsInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    if (in.WorkGroup) w.Key("WorkGroup").String(*in.WorkGroup);
    w.EndObject();
    OperationRequest op{.Name = "ListDataCatalogs", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      athena::ListDataCatalogsOutput out;
      for (const wire::Json* c : wire::Array(doc, "DataCatalogsSummary")) {
        out.DataCatalogsSummary.push_back(
            {.CatalogName = wire::OptStr(*c, "CatalogName"), .Type = wire::Str(*c, "Type")});
      }
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

  base::Result<athena::ListDatabasesOutput> ListDatabases(
      const base::Context& ctx, const athena::ListDatabasesInput& in) override {
    base::JsonWriter w;
    // CatalogName is written even when it is an empty string, whereas WorkGroup is left out when
    // unset.
    w.BeginObject().Key("CatalogName").String(in.CatalogName);
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    if (in.WorkGroup) w.Key("WorkGroup").String(*in.WorkGroup);
    w.EndObject();
    OperationRequest op{.Name = "ListDatabases", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      athena::ListDatabasesOutput out;
      for (const wire::Json* d : wire::Array(doc, "DatabaseList")) {
        out.DatabaseList.push_back(
            {.Name = wire::OptStr(*d, "Name"), .Description = wire::Str(*d, "Description")});
      }
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

  base::Result<athena::ListWorkGroupsOutput> ListWorkGroups(
      const base::Context& ctx, const athena::ListWorkGroupsInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    w.EndObject();
    OperationRequest op{.Name = "ListWorkGroups", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      athena::ListWorkGroupsOutput out;
      for (const wire::Json* g : wire::Array(doc, "WorkGroups")) {
        out.WorkGroups.push_back({.Name = wire::OptStr(*g, "Name"),
                                  .State = wire::Str(*g, "State"),
                                  .Description = wire::Str(*g, "Description")});
      }
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  // Keeps the resolved endpoint, clock offset and retry quota, which the calls on this object
  // therefore share.
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<AthenaAPI> NewAthenaClient(const Config& cfg) {
  return std::make_shared<AthenaClient>(cfg);
}

}  // namespace platform::aws
