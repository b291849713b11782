/*
 * Fetches one page of Redshift clusters or serverless workgroups per call and copies the answer
 * into plain output structs. Both clients take the same path: build an OperationRequest from the
 * optional inputs, send it through their ServiceClient with a wire helper, pass on the error if
 * that fails, then read the answer field by field. The provisioned side speaks the XML query
 * protocol and the serverless side JSON, so they share no parsing. Neither loops over pages: the
 * caller passes the returned token back in for the next one.
 */
#include "platform/aws/services/redshift.h"

#include "base/json_writer.h"
#include "platform/aws/client.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kRedshift{
    .ServiceID = "Redshift",
    .EndpointPrefix = "redshift",
    .SigningName = "redshift",
    .Wire = Protocol::kQuery,
    .JsonVersion = "",
    .TargetPrefix = "",
    .APIVersion = "2012-12-01",
};

// The JSON protocol names the operation in the X-Amz-Target header as prefix, dot, operation, here
// RedshiftServerless.ListWorkgroups. That is why this entry fills TargetPrefix and JsonVersion,
// which the query service leaves empty.
constexpr ServiceInfo kRedshiftServerless{
    .ServiceID = "Redshift Serverless",
    .EndpointPrefix = "redshift-serverless",
    .SigningName = "redshift-serverless",
    .Wire = Protocol::kJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "RedshiftServerless",
    .APIVersion = "2021-04-21",
};

class RedshiftClient : public RedshiftAPI {
 public:
  explicit RedshiftClient(const Config& cfg) : client_(cfg, kRedshift) {}

  base::Result<redshift::DescribeClustersOutput> DescribeClusters(
      const base::Context& ctx, const redshift::DescribeClustersInput& in) override {
    OperationRequest op;
    op.Name = "DescribeClusters";
    // An unset input is left out of the request altogether; one that is set to an empty string is
    // still sent.
    if (in.ClusterIdentifier) op.Params.emplace_back("ClusterIdentifier", *in.ClusterIdentifier);
    if (in.MaxRecords) op.Params.emplace_back("MaxRecords", std::to_string(*in.MaxRecords));
    if (in.Marker) op.Params.emplace_back("Marker", *in.Marker);
    // The pugixml nodes read below are handles into this document, so it must stay alive until the
    // last field is copied out.
    pugi::xml_document doc;
    auto result = wire::InvokeXml(client_, ctx, op, doc);
    if (!result) return base::Fail(result.error());
    redshift::DescribeClustersOutput out;
    // A missing child is a null node in pugixml, and its children are an empty range: an answer
    // without Clusters gives an empty list, not an error.
    for (pugi::xml_node c : result->child("Clusters").children("Cluster")) {
      redshift::Cluster cluster;
      cluster.ClusterIdentifier = wire::XmlStr(c, "ClusterIdentifier");
      cluster.DBName = wire::XmlStr(c, "DBName");
      cluster.MasterUsername = wire::XmlStr(c, "MasterUsername");
      cluster.ClusterStatus = wire::XmlStr(c, "ClusterStatus");
      cluster.NodeType = wire::XmlStr(c, "NodeType");
      pugi::xml_node ep = c.child("Endpoint");
      cluster.Endpoint.Address = wire::XmlStr(ep, "Address");
      // 0 stands for a port that is missing or not a number, as when the cluster has no Endpoint
      // element.
      cluster.Endpoint.Port = ep.child("Port").text().as_int(0);
      out.Clusters.push_back(std::move(cluster));
    }
    out.Marker = wire::XmlOptStr(*result, "Marker");
    return out;
  }

 private:
  ServiceClient client_;
};

class RedshiftServerlessClient : public RedshiftServerlessAPI {
 public:
  explicit RedshiftServerlessClient(const Config& cfg) : client_(cfg, kRedshiftServerless) {}

  base::Result<redshiftserverless::ListWorkgroupsOutput> ListWorkgroups(
      const base::Context& ctx, const redshiftserverless::ListWorkgroupsInput& in) override {
    OperationRequest op;
    op.Name = "ListWorkgroups";
    base::JsonWriter w;
    w.BeginObject();
    if (in.MaxResults) w.Key("maxResults").Int(*in.MaxResults);
    if (in.NextToken) w.Key("nextToken").String(*in.NextToken);
    // With neither option set the body is still an empty object, {}, not an empty string.
    w.EndObject();
    op.Body = w.Take();
    auto doc = wire::InvokeJson(client_, ctx, op);
    if (!doc) return base::Fail(doc.error());
    redshiftserverless::ListWorkgroupsOutput out;
    for (const wire::Json* g : wire::Array(*doc, "workgroups")) {
      redshiftserverless::Workgroup wg;
      wg.WorkgroupName = wire::Str(*g, "workgroupName");
      wg.WorkgroupId = wire::Str(*g, "workgroupId");
      wg.WorkgroupArn = wire::Str(*g, "workgroupArn");
      wg.NamespaceName = wire::Str(*g, "namespaceName");
      wg.Status = wire::Str(*g, "status");
      const wire::Json& ep = wire::Object(*g, "endpoint");
      wg.Endpoint.Address = wire::Str(ep, "address");
      wg.Endpoint.Port = wire::Int(ep, "port");
      out.Workgroups.push_back(std::move(wg));
    }
    out.NextToken = wire::OptStr(*doc, "nextToken");
    return out;
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::shared_ptr<RedshiftAPI> NewRedshiftClient(const Config& cfg) {
  return std::make_shared<RedshiftClient>(cfg);
}

std::shared_ptr<RedshiftServerlessAPI> NewRedshiftServerlessClient(const Config& cfg) {
  return std::make_shared<RedshiftServerlessClient>(cfg);
}

}  // namespace platform::aws
