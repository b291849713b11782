#include "platform/aws/oam.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = "OAM",
    .EndpointPrefix = "oam",
    .SigningName = "oam",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2022-06-10",
};

class OAMClient : public OAMAPI {
 public:
  explicit OAMClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<oam::ListSinksOutput> ListSinks(const base::Context& ctx,
                                               const oam::ListSinksInput& in) override {
    OperationRequest op;
    op.Name = "ListSinks";
    op.Method = "POST";
    op.Path = "/ListSinks";
    base::JsonWriter w;
    w.BeginObject();
    if (in.MaxResults) w.Key("MaxResults").Int(*in.MaxResults);
    if (in.NextToken) w.Key("NextToken").String(*in.NextToken);
    w.EndObject();
    op.Body = w.Take();
    auto doc = wire::InvokeJson(client_, ctx, op);
    if (!doc) return base::Fail(doc.error());
    oam::ListSinksOutput out;
    for (const wire::Json* s : wire::Array(*doc, "Items")) {
      out.Items.push_back(
          {.Arn = wire::Str(*s, "Arn"), .Id = wire::Str(*s, "Id"), .Name = wire::Str(*s, "Name")});
    }
    out.NextToken = wire::OptStr(*doc, "NextToken");
    return out;
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<OAMAPI> NewOAMClient(const Config& cfg) { return std::make_shared<OAMClient>(cfg); }

}  // namespace platform::aws
