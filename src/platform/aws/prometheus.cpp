/*
 * Reads Amazon Managed Service for Prometheus workspaces over REST JSON, as a paged list or one by
 * ID. Both operations are GET requests: their input travels in the path or the query string, and
 * no JSON body is built. The replies are flattened into plain structs, with the nested status
 * object reduced to its code.
 */
#include "platform/aws/prometheus.h"

#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = amp::kServiceID,
    .EndpointPrefix = "aps",
    .SigningName = "aps",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2020-08-01",
};

constexpr wire::Paging kPaging{.max_results = "maxResults", .next_token = "nextToken"};

class PrometheusClient : public PrometheusAPI {
 public:
  explicit PrometheusClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<amp::DescribeWorkspaceOutput> DescribeWorkspace(
      const base::Context& ctx, const amp::DescribeWorkspaceInput& in) override {
    // The ID becomes one path segment and is encoded first, since a raw "?" in it would end the
    // path and start the query.
    OperationRequest op{.Name = "DescribeWorkspace",
                        .Method = "GET",
                        .Path = "/workspaces/" + UriEncode(in.WorkspaceId)};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      const wire::Json& ws = wire::Object(doc, "workspace");
      amp::DescribeWorkspaceOutput out;
      out.Workspace.WorkspaceId = wire::Str(ws, "workspaceId");
      out.Workspace.Alias = wire::Str(ws, "alias");
      out.Workspace.Arn = wire::Str(ws, "arn");
      out.Workspace.PrometheusEndpoint = wire::Str(ws, "prometheusEndpoint");
      // The status is an object of its own: {"status":{"statusCode":"ACTIVE"}} yields "ACTIVE".
      out.Workspace.StatusCode = wire::Str(wire::Object(ws, "status"), "statusCode");
      return out;
    });
  }

  base::Result<amp::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const amp::ListWorkspacesInput& in) override {
    OperationRequest op{.Name = "ListWorkspaces", .Method = "GET", .Path = "/workspaces"};
    // The alias is added as given and left out when unset, which lists workspaces of any alias.
    if (in.Alias) op.Query.emplace_back("alias", *in.Alias);
    // This WritePaging overload appends to the query parameters, where the JSON services write
    // into the body.
    wire::WritePaging(op.Query, kPaging, in.MaxResults, in.NextToken);
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      amp::ListWorkspacesOutput out;
      for (const wire::Json* ws : wire::Array(doc, "workspaces")) {
        // Entries of the list carry no Prometheus endpoint; DescribeWorkspace has to be called
        // with the WorkspaceId to get it.
        out.Workspaces.push_back({
            .WorkspaceId = wire::Str(*ws, "workspaceId"),
            .Alias = wire::Str(*ws, "alias"),
            .Arn = wire::Str(*ws, "arn"),
            .StatusCode = wire::Str(wire::Object(*ws, "status"), "statusCode"),
        });
      }
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<PrometheusAPI> NewPrometheusClient(const Config& cfg) {
  return std::make_shared<PrometheusClient>(cfg);
}

}  // namespace platform::aws
