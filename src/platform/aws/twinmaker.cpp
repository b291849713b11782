/*
 * Lists TwinMaker workspaces and a resource's tags, one page per call. Each method builds a JSON
 * body, wraps it with its path and host prefix in an OperationRequest, and passes that to
 * wire::CallJson, which sends it through the one ServiceClient and runs the given reader on the
 * parsed answer. Nothing here follows pages: a caller repeats the call with the returned
 * NextToken.
 */
#include "platform/aws/twinmaker.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = twinmaker::kServiceID,
    .EndpointPrefix = "iottwinmaker",
    .SigningName = "iottwinmaker",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2021-11-29",
};

// The control-plane API answers on "api.iottwinmaker.<region>...".
constexpr std::string_view kHostPrefix = "api.";

// token_first stays false, so the page size is written before the token. The readers below use the
// same token name to pick the next token out of the answer.
constexpr wire::Paging kPaging{.max_results = "maxResults", .next_token = "nextToken"};

class TwinMakerClient : public TwinMakerAPI {
 public:
  explicit TwinMakerClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<twinmaker::ListTagsForResourceOutput> ListTagsForResource(
      const base::Context& ctx, const twinmaker::ListTagsForResourceInput& in) override {
    base::JsonWriter w;
    w.BeginObject().Key("resourceARN").String(in.ResourceARN);
    // Has to come before EndObject, as it writes into the object still open. A page size of 50
    // without a token gives {"resourceARN":"...","maxResults":50}.
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    w.EndObject();
    OperationRequest op{.Name = "ListTagsForResource",
                        .Path = "/tags-list",
                        .Body = w.Take(),
                        .HostPrefix = std::string(kHostPrefix)};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      return twinmaker::ListTagsForResourceOutput{
          .Tags = wire::StringMap(doc, "tags"), .NextToken = wire::OptStr(doc, kPaging.next_token)};
    });
  }

  base::Result<twinmaker::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const twinmaker::ListWorkspacesInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    w.EndObject();
    OperationRequest op{.Name = "ListWorkspaces",
                        .Path = "/workspaces-list",
                        .Body = w.Take(),
                        .HostPrefix = std::string(kHostPrefix)};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      twinmaker::ListWorkspacesOutput out;
      // These pointers lead into doc, so the strings are copied out here. A summary that lacks a
      // field is still kept, with that field nullopt.
      for (const wire::Json* s : wire::Array(doc, "workspaceSummaries")) {
        out.WorkspaceSummaries.push_back({.WorkspaceId = wire::OptStr(*s, "workspaceId"),
                                          .Description = wire::OptStr(*s, "description"),
                                          .Arn = wire::OptStr(*s, "arn")});
      }
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<TwinMakerAPI> NewTwinMakerClient(const Config& cfg) {
  return std::make_shared<TwinMakerClient>(cfg);
}

}  // namespace platform::aws
