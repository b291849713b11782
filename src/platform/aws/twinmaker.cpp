#include "platform/aws/twinmaker.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = "IoTTwinMaker",
    .EndpointPrefix = "iottwinmaker",
    .SigningName = "iottwinmaker",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2021-11-29",
};

// The control-plane API answers on "api.iottwinmaker.<region>...".
constexpr std::string_view kHostPrefix = "api.";

class TwinMakerClient : public TwinMakerAPI {
 public:
  explicit TwinMakerClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<twinmaker::ListTagsForResourceOutput> ListTagsForResource(
      const base::Context& ctx, const twinmaker::ListTagsForResourceInput& in) override {
    OperationRequest op;
    op.Name = "ListTagsForResource";
    op.Method = "POST";
    op.Path = "/tags-list";
    op.HostPrefix = std::string(kHostPrefix);
    base::JsonWriter w;
    w.BeginObject().Key("resourceARN").String(in.ResourceARN);
    if (in.MaxResults) w.Key("maxResults").Int(*in.MaxResults);
    if (in.NextToken) w.Key("nextToken").String(*in.NextToken);
    w.EndObject();
    op.Body = w.Take();
    auto doc = wire::InvokeJson(client_, ctx, op);
    if (!doc) return base::Fail(doc.error());
    twinmaker::ListTagsForResourceOutput out;
    out.Tags = wire::StringMap(*doc, "tags");
    out.NextToken = wire::OptStr(*doc, "nextToken");
    return out;
  }

  base::Result<twinmaker::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const twinmaker::ListWorkspacesInput& in) override {
    OperationRequest op;
    op.Name = "ListWorkspaces";
    op.Method = "POST";
    op.Path = "/workspaces-list";
    op.HostPrefix = std::string(kHostPrefix);
    base::JsonWriter w;
    w.BeginObject();
    if (in.MaxResults) w.Key("maxResults").Int(*in.MaxResults);
    if (in.NextToken) w.Key("nextToken").String(*in.NextToken);
    w.EndObject();
    op.Body = w.Take();
    auto doc = wire::InvokeJson(client_, ctx, op);
    if (!doc) return base::Fail(doc.error());
    twinmaker::ListWorkspacesOutput out;
    for (const wire::Json* s : wire::Array(*doc, "workspaceSummaries")) {
      out.WorkspaceSummaries.push_back({.WorkspaceId = wire::OptStr(*s, "workspaceId"),
                                        .Description = wire::OptStr(*s, "description"),
                                        .Arn = wire::OptStr(*s, "arn")});
    }
    out.NextToken = wire::OptStr(*doc, "nextToken");
    return out;
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<TwinMakerAPI> NewTwinMakerClient(const Config& cfg) {
  return std::make_shared<TwinMakerClient>(cfg);
}

}  // namespace platform::aws
