/*
 * Lists Amazon Redshift Serverless workgroups over the AWS JSON protocol. A call sends the
 * optional paging fields as a JSON body and turns one page of the reply into Workgroup structs,
 * including the address and port to connect to. The caller repeats the call with the returned
 * NextToken to read further pages.
 */
#include "platform/aws/redshiftserverless.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = redshiftserverless::kServiceID,
    .EndpointPrefix = "redshift-serverless",
    .SigningName = "redshift-serverless",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "RedshiftServerless",
    .APIVersion = "2021-04-21",
};

constexpr wire::Paging kPaging{.max_results = "maxResults", .next_token = "nextToken"};

class RedshiftServerlessClient : public RedshiftServerlessAPI {
 public:
  explicit RedshiftServerlessClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<redshiftserverless::ListWorkgroupsOutput> ListWorkgroups(
      const base::Context& ctx, const redshiftserverless::ListWorkgroupsInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    // With neither paging field set the body is the empty object {}, not an empty string, so the
    // request still carries valid JSON.
    w.EndObject();
    OperationRequest op{.Name = "ListWorkgroups", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      redshiftserverless::ListWorkgroupsOutput out;
      for (const wire::Json* g : wire::Array(doc, "workgroups")) {
        redshiftserverless::Workgroup wg;
        wg.WorkgroupName = wire::Str(*g, "workgroupName");
        wg.WorkgroupId = wire::Str(*g, "workgroupId");
        wg.WorkgroupArn = wire::Str(*g, "workgroupArn");
        wg.NamespaceName = wire::Str(*g, "namespaceName");
        wg.Status = wire::Str(*g, "status");
        // Address and port are nested one level down, as in
        // {"endpoint":{"address":"h","port":5439}}, and are read from that object rather than from
        // the workgroup.
        const wire::Json& ep = wire::Object(*g, "endpoint");
        wg.Endpoint.Address = wire::Str(ep, "address");
        wg.Endpoint.Port = wire::Int(ep, "port");
        out.Workgroups.push_back(std::move(wg));
      }
      // The token belongs to the whole reply, so it is read from doc after the loop.
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<RedshiftServerlessAPI> NewRedshiftServerlessClient(const Config& cfg) {
  return std::make_shared<RedshiftServerlessClient>(cfg);
}

}  // namespace platform::aws
