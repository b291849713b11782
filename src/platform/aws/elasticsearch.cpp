/*
 * Speaks two read operations of the Elasticsearch Service API, listing domain names and describing
 * domains by name. Each method turns its input into an OperationRequest and hands it to
 * wire::CallJson with a callback that builds the typed output from the parsed answer. Both share
 * one ServiceClient, built from the caller's Config and the constants in kService. Callers see
 * only the ElasticsearchAPI interface.
 */
#include "platform/aws/elasticsearch.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

// ResolveEndpoint puts EndpointPrefix into the host, so us-east-1 gives
// es.us-east-1.amazonaws.com. The request paths below spell out 2015-01-01 themselves, so a change
// to APIVersion does not reach them.
constexpr ServiceInfo kService{
    .ServiceID = elasticsearch::kServiceID,
    .EndpointPrefix = "es",
    .SigningName = "es",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2015-01-01",
};

class ElasticsearchClient : public ElasticsearchAPI {
 public:
  explicit ElasticsearchClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<elasticsearch::DescribeElasticsearchDomainsOutput> DescribeElasticsearchDomains(
      const base::Context& ctx,
      const elasticsearch::DescribeElasticsearchDomainsInput& in) override {
    // Names "a" and "b" give the body {"DomainNames":["a","b"]}; an empty input still sends the
    // key, with an empty array.
    base::JsonWriter w;
    w.BeginObject().Key("DomainNames").BeginArray();
    for (const auto& name : in.DomainNames) w.String(name);
    w.EndArray().EndObject();
    OperationRequest op{.Name = "DescribeElasticsearchDomains",
                        .Method = "POST",
                        .Path = "/2015-01-01/es/domain-info",
                        .Body = w.Take()};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      elasticsearch::DescribeElasticsearchDomainsOutput out;
      for (const wire::Json* d : wire::Array(doc, "DomainStatusList")) {
        elasticsearch::ElasticsearchDomainStatus s;
        s.DomainId = wire::Str(*d, "DomainId");
        s.DomainName = wire::Str(*d, "DomainName");
        s.ARN = wire::Str(*d, "ARN");
        // Kept optional, so that a domain without this endpoint differs from one with an empty
        // string.
        s.Endpoint = wire::OptStr(*d, "Endpoint");
        s.Endpoints = wire::StringMap(*d, "Endpoints");
        s.ElasticsearchVersion = wire::OptStr(*d, "ElasticsearchVersion");
        s.Created = wire::Bool(*d, "Created");
        s.Deleted = wire::Bool(*d, "Deleted");
        s.Processing = wire::Bool(*d, "Processing");
        out.DomainStatusList.push_back(std::move(s));
      }
      return out;
    });
  }

  base::Result<elasticsearch::ListDomainNamesOutput> ListDomainNames(
      const base::Context& ctx, const elasticsearch::ListDomainNamesInput& in) override {
    OperationRequest op{.Name = "ListDomainNames", .Method = "GET", .Path = "/2015-01-01/domain"};
    // Without an engine type the parameter is left out entirely; a set but empty string is still
    // added.
    if (in.EngineType) op.Query.emplace_back("engineType", *in.EngineType);
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      elasticsearch::ListDomainNamesOutput out;
      for (const wire::Json* d : wire::Array(doc, "DomainNames")) {
        out.DomainNames.push_back(
            {.DomainName = wire::Str(*d, "DomainName"), .EngineType = wire::Str(*d, "EngineType")});
      }
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<ElasticsearchAPI> NewElasticsearchClient(const Config& cfg) {
  return std::make_shared<ElasticsearchClient>(cfg);
}

}  // namespace platform::aws
