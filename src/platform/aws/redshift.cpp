/*
 * Describes Amazon Redshift clusters over the AWS Query protocol, where the input is a list of
 * form parameters and the reply is XML. An optional identifier narrows the call to one cluster;
 * otherwise the clusters come in pages. Paging works as for the JSON services but under other
 * names: MaxRecords for the page size and Marker for the token.
 */
#include "platform/aws/redshift.h"

#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = redshift::kServiceID,
    .EndpointPrefix = "redshift",
    .SigningName = "redshift",
    .Wire = Protocol::kQuery,
    .JsonVersion = "",
    .TargetPrefix = "",
    .APIVersion = "2012-12-01",
};

constexpr wire::Paging kPaging{.max_results = "MaxRecords", .next_token = "Marker"};

class RedshiftClient : public RedshiftAPI {
 public:
  explicit RedshiftClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<redshift::DescribeClustersOutput> DescribeClusters(
      const base::Context& ctx, const redshift::DescribeClustersInput& in) override {
    OperationRequest op{.Name = "DescribeClusters"};
    if (in.ClusterIdentifier) op.Params.emplace_back("ClusterIdentifier", *in.ClusterIdentifier);
    wire::WritePaging(op.Params, kPaging, in.MaxRecords, in.Marker);
    return wire::CallXml(client_, ctx, op, [](pugi::xml_node result) {
      redshift::DescribeClustersOutput out;
      // pugixml returns a null node for a missing child, and a null node has no children, so a
      // reply without Clusters gives an empty list and no error.
      for (pugi::xml_node c : result.child("Clusters").children("Cluster")) {
        redshift::Cluster cluster;
        cluster.ClusterIdentifier = wire::XmlStr(c, "ClusterIdentifier");
        cluster.DBName = wire::XmlStr(c, "DBName");
        cluster.MasterUsername = wire::XmlStr(c, "MasterUsername");
        cluster.ClusterStatus = wire::XmlStr(c, "ClusterStatus");
        cluster.NodeType = wire::XmlStr(c, "NodeType");
        pugi::xml_node ep = c.child("Endpoint");
        cluster.Endpoint.Address = wire::XmlStr(ep, "Address");
        // A cluster without an Endpoint element, or with an unreadable port, gets port 0. Callers
        // must take 0 as "no endpoint yet", not as a usable port.
        cluster.Endpoint.Port = ep.child("Port").text().as_int(0);
        out.Clusters.push_back(std::move(cluster));
      }
      // Marker sits beside Clusters in the result, not inside a Cluster, hence the read from
      // result.
      out.Marker = wire::XmlOptStr(result, "Marker");
      return out;
    });
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<RedshiftAPI> NewRedshiftClient(const Config& cfg) {
  return std::make_shared<RedshiftClient>(cfg);
}

}  // namespace platform::aws
