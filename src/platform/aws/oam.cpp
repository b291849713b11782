/*
 * Calls the CloudWatch Observability Access Manager ListSinks operation over REST JSON. The
 * request's paging fields go into a JSON body, and the reply's items are copied into plain
 * structs. One call fetches one page, so a caller walks the list by passing the returned NextToken
 * into the next request. Callers hold the client through the abstract OAMAPI, since the concrete
 * class is local to this file.
 */
#include "platform/aws/oam.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = oam::kServiceID,
    .EndpointPrefix = "oam",
    .SigningName = "oam",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2022-06-10",
};

constexpr wire::Paging kPaging{.max_results = "MaxResults", .next_token = "NextToken"};

class OAMClient : public OAMAPI {
 public:
  explicit OAMClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<oam::ListSinksOutput> ListSinks(const base::Context& ctx,
                                               const oam::ListSinksInput& in) override {
    base::JsonWriter w;
    w.BeginObject();
    wire::WritePaging(w, kPaging, in.MaxResults, in.NextToken);
    w.EndObject();
    OperationRequest op{.Name = "ListSinks", .Path = "/ListSinks", .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      oam::ListSinksOutput out;
      for (const wire::Json* s : wire::Array(doc, "Items")) {
        out.Items.push_back({.Arn = wire::Str(*s, "Arn"),
                             .Id = wire::Str(*s, "Id"),
                             .Name = wire::Str(*s, "Name")});
      }
      // Read under the same constant the request is written with, so both sides agree on the
      // token's name.
      out.NextToken = wire::OptStr(doc, kPaging.next_token);
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<OAMAPI> NewOAMClient(const Config& cfg) { return std::make_shared<OAMClient>(cfg); }

}  // namespace platform::aws
