// Every operation of the service clients on the wire: the request each one
// sends (method, URL, protocol headers, body) and how its answer is read.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "fake_http.h"
#include "platform/aws/athena.h"
#include "platform/aws/elasticsearch.h"
#include "platform/aws/oam.h"
#include "platform/aws/opensearchserverless.h"
#include "platform/aws/organizations.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/redshift.h"
#include "platform/aws/redshiftserverless.h"
#include "platform/aws/sts.h"
#include "platform/aws/twinmaker.h"

namespace platform::aws {
namespace {

using testing::Answer;
using testing::FakeHttpClient;

// Shared setup for the client tests. A test first calls Reply, which loads one canned answer and
// points cfg_ at a fresh fake transport, then builds a client from cfg_ and calls it, and finally
// reads the captured request through Sent and Header. The order matters: before Reply runs, cfg_
// has no region, credentials or transport, and http_ is null, so Sent would dereference a null
// pointer.
class ServicesTest : public ::testing::Test {
 protected:
  // Replaces the fake instead of reusing it, so its request list starts empty and a test with
  // several calls can call Reply before each one. Clients must be built after this, because the
  // new transport reaches them through cfg_. Only Region, Credentials and HTTPClient are assigned;
  // another field that a test sets, such as BaseEndpoint, keeps its value.
  void Reply(int status, const std::string& body) {
    http_ = std::make_shared<FakeHttpClient>(
        [status, body](const HttpRequest&) -> base::Result<HttpResponse> {
          // The lambda holds its own copies of status and body, since it runs after Reply has
          // returned. The request id "rid" is fixed so that the error tests can compare whole
          // messages that contain it.
          return Answer(status, body, {{"x-amzn-requestid", "rid"}});
        });
    cfg_.Region = "eu-west-1";
    cfg_.Credentials = NewStaticCredentialsProvider("AKIDTEST", "secret");
    cfg_.HTTPClient = http_;
  }
  // Index 0 is the first request since the last Reply, so a test that makes two calls on one Reply
  // would still see the first here. The reference points into the current fake; read it before the
  // next Reply replaces that object.
  const HttpRequest& Sent() { return http_->requests.at(0); }
  std::string Header(std::string_view name) { return FakeHttpClient::Header(Sent(), name); }
  nlohmann::json Body() { return nlohmann::json::parse(Sent().body); }

  base::Context ctx_;
  Config cfg_;
  std::shared_ptr<FakeHttpClient> http_;
};

TEST_F(ServicesTest, PrometheusListWorkspaces) {
  Reply(200, R"({"workspaces":[{"workspaceId":"ws-1","alias":"prod","arn":"arn:1",
                 "status":{"statusCode":"ACTIVE"}},{"workspaceId":"ws-2"}],"nextToken":"n2"})");
  // The token is made of characters that are special in a URL, so that the query check below
  // proves they are escaped.
  auto out =
      NewPrometheusClient(cfg_)->ListWorkspaces(ctx_, {.MaxResults = 1000, .NextToken = "tok/+="});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Sent().method, "GET");
  // The slash becomes %2F, the plus %2B and the equals sign %3D. A bare plus is commonly read as a
  // space in a query, which would hand the service a different token.
  EXPECT_EQ(
      Sent().url,
      "https://aps.eu-west-1.amazonaws.com/workspaces?maxResults=1000&nextToken=tok%2F%2B%3D");
  EXPECT_EQ(Sent().body, "");
  // The credential scope inside the Authorization header names the region and the signing service,
  // here aps. The service rejects a signature whose scope does not match it, so this pins the
  // signing name separately from the host name.
  EXPECT_NE(Header("Authorization").find("/eu-west-1/aps/aws4_request"), std::string::npos);
  ASSERT_EQ(out->Workspaces.size(), 2u);
  EXPECT_EQ(out->Workspaces[0].WorkspaceId, "ws-1");
  EXPECT_EQ(out->Workspaces[0].Alias, "prod");
  EXPECT_EQ(out->Workspaces[0].StatusCode, "ACTIVE");
  // The second workspace has no alias in the answer. Alias comes out as an empty string, so
  // callers can't tell a missing alias from an empty one.
  EXPECT_EQ(out->Workspaces[1].Alias, "");
  EXPECT_EQ(out->NextToken, "n2");
}

TEST_F(ServicesTest, PrometheusDescribeWorkspace) {
  Reply(
      200,
      R"({"workspace":{"workspaceId":"ws-1","alias":"a","arn":"arn:aws:aps:eu-west-1:1:workspace/ws-1",
                 "prometheusEndpoint":"https://aps-workspaces.eu-west-1.amazonaws.com/workspaces/ws-1/"}})");
  auto out = NewPrometheusClient(cfg_)->DescribeWorkspace(ctx_, {.WorkspaceId = "ws-1"});
  ASSERT_TRUE(out);
  EXPECT_EQ(Sent().url, "https://aps.eu-west-1.amazonaws.com/workspaces/ws-1");
  // The endpoint is returned exactly as the answer gives it, trailing slash included. It lies on a
  // different host from the one the request went to, so it can't be derived from the request URL.
  EXPECT_EQ(out->Workspace.PrometheusEndpoint,
            "https://aps-workspaces.eu-west-1.amazonaws.com/workspaces/ws-1/");
  EXPECT_EQ(out->Workspace.Arn, "arn:aws:aps:eu-west-1:1:workspace/ws-1");
}

TEST_F(ServicesTest, ElasticsearchListDomainNames) {
  Reply(
      200,
      R"({"DomainNames":[{"DomainName":"logs","EngineType":"OpenSearch"},{"DomainName":"old"}]})");
  auto out = NewElasticsearchClient(cfg_)->ListDomainNames(ctx_, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Sent().method, "GET");
  // The API version is part of the path here, unlike the Redshift call, which sends its version as
  // a form field.
  EXPECT_EQ(Sent().url, "https://es.eu-west-1.amazonaws.com/2015-01-01/domain");
  ASSERT_EQ(out->DomainNames.size(), 2u);
  EXPECT_EQ(out->DomainNames[1].DomainName, "old");
}

TEST_F(ServicesTest, ElasticsearchDescribeDomains) {
  Reply(200, R"({"DomainStatusList":[
      {"DomainId":"1/logs","DomainName":"logs","ARN":"arn:es:1","Endpoint":"search-logs.es.amazonaws.com",
       "ElasticsearchVersion":"7.10"},
      {"DomainId":"1/vpc","DomainName":"vpc","ARN":"arn:es:2","Endpoints":{"vpc":"vpc-x.es.amazonaws.com"},
       "ElasticsearchVersion":"OpenSearch_2.11"},
      {"DomainId":"1/none","DomainName":"none","ARN":"arn:es:3"}]})");
  // The three domains cover the three shapes an answer can take: a single Endpoint, a map of
  // Endpoints, and neither of them.
  auto out = NewElasticsearchClient(cfg_)->DescribeElasticsearchDomains(
      ctx_, {.DomainNames = {"logs", "vpc", "none"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(Sent().method, "POST");
  EXPECT_EQ(Sent().url, "https://es.eu-west-1.amazonaws.com/2015-01-01/es/domain-info");
  EXPECT_EQ(Header("Content-Type"), "application/json");
  // Compared as raw text, so the names must also keep the caller's order and the writer must add
  // no whitespace.
  EXPECT_EQ(Sent().body, R"({"DomainNames":["logs","vpc","none"]})");
  ASSERT_EQ(out->DomainStatusList.size(), 3u);
  EXPECT_EQ(out->DomainStatusList[0].Endpoint, "search-logs.es.amazonaws.com");
  EXPECT_EQ(out->DomainStatusList[0].ElasticsearchVersion, "7.10");
  // Endpoint is optional and stays unset for a domain that only reports the Endpoints map. Code
  // that needs an address has to look in both places, and for the third domain it finds nothing in
  // either.
  EXPECT_FALSE(out->DomainStatusList[1].Endpoint);
  EXPECT_EQ(out->DomainStatusList[1].Endpoints.at("vpc"), "vpc-x.es.amazonaws.com");
  // A version missing from the answer stays unset and doesn't turn into an empty string or fail
  // the call.
  EXPECT_FALSE(out->DomainStatusList[2].ElasticsearchVersion);
  EXPECT_TRUE(out->DomainStatusList[2].Endpoints.empty());
}

TEST_F(ServicesTest, AthenaListings) {
  Reply(200,
        R"({"DataCatalogsSummary":[{"CatalogName":"AwsDataCatalog","Type":"GLUE"},{"Type":"HIVE"}],
                 "NextToken":"n"})");
  // Only NextToken is set, so the exact body below also proves that an unset MaxResults is left
  // out rather than sent as zero or null.
  auto catalogs = NewAthenaClient(cfg_)->ListDataCatalogs(ctx_, {.NextToken = "p2"});
  ASSERT_TRUE(catalogs);
  EXPECT_EQ(Sent().url, "https://athena.eu-west-1.amazonaws.com/");
  // All Athena operations tested here post to the same root URL, so this header is what tells the
  // service which one is meant.
  EXPECT_EQ(Header("X-Amz-Target"), "AmazonAthena.ListDataCatalogs");
  EXPECT_EQ(Header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(Sent().body, R"({"NextToken":"p2"})");
  ASSERT_EQ(catalogs->DataCatalogsSummary.size(), 2u);
  EXPECT_EQ(catalogs->DataCatalogsSummary[0].CatalogName, "AwsDataCatalog");
  // An entry without a name is kept with CatalogName unset, and the list still has two elements.
  // Callers have to check the name before using it.
  EXPECT_FALSE(catalogs->DataCatalogsSummary[1].CatalogName);
  EXPECT_EQ(catalogs->NextToken, "n");

  // From here on Sent refers to the ListDatabases request, because this call swaps in a new fake
  // with an empty request list.
  Reply(200, R"({"DatabaseList":[{"Name":"db1"},{"Description":"no name"}]})");
  auto dbs = NewAthenaClient(cfg_)->ListDatabases(ctx_, {.CatalogName = "AwsDataCatalog"});
  ASSERT_TRUE(dbs);
  EXPECT_EQ(Header("X-Amz-Target"), "AmazonAthena.ListDatabases");
  EXPECT_EQ(Sent().body, R"({"CatalogName":"AwsDataCatalog"})");
  ASSERT_EQ(dbs->DatabaseList.size(), 2u);
  EXPECT_EQ(dbs->DatabaseList[0].Name, "db1");
  EXPECT_FALSE(dbs->DatabaseList[1].Name);
  // No token in the answer means no further page. It is read as unset, which a paging loop can
  // tell apart from a token to send back.
  EXPECT_FALSE(dbs->NextToken);

  Reply(200, R"({"WorkGroups":[{"Name":"primary","State":"ENABLED"}]})");
  auto groups = NewAthenaClient(cfg_)->ListWorkGroups(ctx_, {});
  ASSERT_TRUE(groups);
  EXPECT_EQ(Header("X-Amz-Target"), "AmazonAthena.ListWorkGroups");
  // With nothing set in the input, the body is still an empty JSON object and not an empty string.
  EXPECT_EQ(Sent().body, "{}");
  ASSERT_EQ(groups->WorkGroups.size(), 1u);
  EXPECT_EQ(groups->WorkGroups[0].Name, "primary");
}

TEST_F(ServicesTest, RedshiftDescribeClusters) {
  // Redshift answers in XML. The result sits two levels down, inside the Response and Result
  // elements, and list entries are Cluster elements within Clusters.
  Reply(200, R"(<DescribeClustersResponse xmlns="http://redshift.amazonaws.com/doc/2012-12-01/">
  <DescribeClustersResult>
    <Clusters>
      <Cluster><ClusterIdentifier>analytics</ClusterIdentifier><DBName>dev</DBName>
        <MasterUsername>awsuser</MasterUsername><ClusterStatus>available</ClusterStatus>
        <Endpoint><Address>analytics.abc.eu-west-1.redshift.amazonaws.com</Address><Port>5439</Port></Endpoint>
      </Cluster>
      <Cluster><ClusterIdentifier>second</ClusterIdentifier></Cluster>
    </Clusters>
    <Marker>m2</Marker>
  </DescribeClustersResult>
  <ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>
</DescribeClustersResponse>)");
  auto out = NewRedshiftClient(cfg_)->DescribeClusters(ctx_, {});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Sent().method, "POST");
  EXPECT_EQ(Sent().url, "https://redshift.eu-west-1.amazonaws.com/");
  // The request is a form, with the operation and API version as its leading fields. The unset
  // MaxRecords and Marker add no fields at all, as the paging test shows by contrast.
  EXPECT_EQ(Sent().body, "Action=DescribeClusters&Version=2012-12-01");
  EXPECT_EQ(Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_EQ(out->Clusters.size(), 2u);
  EXPECT_EQ(out->Clusters[0].ClusterIdentifier, "analytics");
  EXPECT_EQ(out->Clusters[0].DBName, "dev");
  EXPECT_EQ(out->Clusters[0].MasterUsername, "awsuser");
  // The port is text inside the nested Endpoint element and has to come out as a number.
  EXPECT_EQ(out->Clusters[0].Endpoint.Port, 5439);
  // The second cluster carries only its identifier. Its missing DBName reads as an empty string
  // and doesn't fail the answer.
  EXPECT_EQ(out->Clusters[1].DBName, "");
  EXPECT_EQ(out->Marker, "m2");
}

TEST_F(ServicesTest, RedshiftServerlessListWorkgroups) {
  // The same endpoint data as for Redshift clusters, but sent as JSON with lower-case member names
  // and a numeric port.
  Reply(200, R"({"workgroups":[{"workgroupName":"wg1","namespaceName":"ns",
                 "endpoint":{"address":"wg1.x","port":5439}}]})");
  auto out = NewRedshiftServerlessClient(cfg_)->ListWorkgroups(ctx_, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Sent().url, "https://redshift-serverless.eu-west-1.amazonaws.com/");
  // The target prefix is part of the service's protocol and differs from the host name, which has
  // a hyphen.
  EXPECT_EQ(Header("X-Amz-Target"), "RedshiftServerless.ListWorkgroups");
  ASSERT_EQ(out->Workgroups.size(), 1u);
  EXPECT_EQ(out->Workgroups[0].WorkgroupName, "wg1");
  EXPECT_EQ(out->Workgroups[0].Endpoint.Port, 5439);
}

TEST_F(ServicesTest, TwinMakerOperations) {
  Reply(200, R"({"workspaceSummaries":[{"workspaceId":"w1","description":"d","arn":"arn:tm:1"},
                 {"workspaceId":"w2","arn":"arn:tm:2"}],"nextToken":"t"})");
  auto ws = NewTwinMakerClient(cfg_)->ListWorkspaces(ctx_, {});
  ASSERT_TRUE(ws);
  EXPECT_EQ(Sent().method, "POST");
  // The host begins with an extra "api." label that goes in front of the service's regional host.
  EXPECT_EQ(Sent().url, "https://api.iottwinmaker.eu-west-1.amazonaws.com/workspaces-list");
  // The "api." label belongs to the host only. The signing scope keeps the plain service name, so
  // neither can be built from the other without care.
  EXPECT_NE(Header("Authorization").find("/eu-west-1/iottwinmaker/aws4_request"),
            std::string::npos);
  EXPECT_EQ(Sent().body, "{}");
  ASSERT_EQ(ws->WorkspaceSummaries.size(), 2u);
  EXPECT_EQ(ws->WorkspaceSummaries[0].Description, "d");
  // Description is optional: the second workspace has none and the field stays unset.
  EXPECT_FALSE(ws->WorkspaceSummaries[1].Description);
  EXPECT_EQ(ws->NextToken, "t");

  Reply(200, R"({"tags":{"TwinMakerDashboardRole":"arn:aws:iam::1:role/dash","env":"prod"}})");
  auto tags = NewTwinMakerClient(cfg_)->ListTagsForResource(
      ctx_, {.ResourceARN = "arn:tm:1", .NextToken = "p"});
  ASSERT_TRUE(tags);
  EXPECT_EQ(Sent().url, "https://api.iottwinmaker.eu-west-1.amazonaws.com/tags-list");
  // The member is spelled resourceARN, with the last three letters in capitals. JSON member names
  // are case-sensitive, so another spelling would be a different member.
  EXPECT_EQ(Sent().body, R"({"resourceARN":"arn:tm:1","nextToken":"p"})");
  // Tags become a map from key to value, and the keys keep the case they have in the answer.
  EXPECT_EQ(tags->Tags.at("TwinMakerDashboardRole"), "arn:aws:iam::1:role/dash");
  EXPECT_FALSE(tags->NextToken);
}

TEST_F(ServicesTest, TwinMakerWithEndpointOverrideHasNoHostPrefix) {
  Reply(200, "{}");
  // Has to be set before the client is built. With the label added, the host would turn into
  // "api.127.0.0.1", which is no longer an IP address and wouldn't reach a local server.
  cfg_.BaseEndpoint = "http://127.0.0.1:4566";
  // An empty object is a valid answer: the missing summaries and token do not cause an error.
  ASSERT_TRUE(NewTwinMakerClient(cfg_)->ListWorkspaces(ctx_, {}));
  EXPECT_EQ(Sent().url, "http://127.0.0.1:4566/workspaces-list");
}

TEST_F(ServicesTest, OpenSearchServerlessOperations) {
  Reply(200, R"({"collectionSummaries":[{"id":"c1","name":"logs","arn":"arn:c1","status":"ACTIVE"}],
                 "nextToken":"n"})");
  auto list = NewOpenSearchServerlessClient(cfg_)->ListCollections(ctx_, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(Sent().url, "https://aoss.eu-west-1.amazonaws.com/");
  EXPECT_EQ(Header("X-Amz-Target"), "OpenSearchServerless.ListCollections");
  // This service uses version 1.0 of the JSON protocol, while the Athena test expects 1.1, so the
  // content type can't be one shared constant.
  EXPECT_EQ(Header("Content-Type"), "application/x-amz-json-1.0");
  EXPECT_EQ(Sent().body, "{}");
  ASSERT_EQ(list->CollectionSummaries.size(), 1u);
  EXPECT_EQ(list->CollectionSummaries[0].Name, "logs");

  Reply(200, R"({"collectionDetails":[{"id":"c1","name":"logs","arn":"arn:c1",
                 "collectionEndpoint":"https://c1.eu-west-1.aoss.amazonaws.com"}],
                 "collectionErrorDetails":[{"name":"gone","errorCode":"NOT_FOUND"}]})");
  // One name exists and the other doesn't, which gives an answer that holds both details and
  // errors.
  auto got =
      NewOpenSearchServerlessClient(cfg_)->BatchGetCollection(ctx_, {.Names = {"logs", "gone"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(Header("X-Amz-Target"), "OpenSearchServerless.BatchGetCollection");
  EXPECT_EQ(Sent().body, R"({"names":["logs","gone"]})");
  ASSERT_EQ(got->CollectionDetails.size(), 1u);
  EXPECT_EQ(got->CollectionDetails[0].CollectionEndpoint,
            "https://c1.eu-west-1.aoss.amazonaws.com");
  // A name that isn't found doesn't fail the call. It is reported in CollectionErrorDetails, so a
  // caller that checks only the result for success would miss it.
  EXPECT_EQ(got->CollectionErrorDetails.at(0).ErrorCode, "NOT_FOUND");
}

TEST_F(ServicesTest, OAMListSinks) {
  Reply(200, R"({"Items":[{"Arn":"arn:oam:sink/1","Id":"1","Name":"sink"}],"NextToken":"n"})");
  auto out = NewOAMClient(cfg_)->ListSinks(ctx_, {.NextToken = "p"});
  ASSERT_TRUE(out);
  EXPECT_EQ(Sent().method, "POST");
  // The operation is chosen by the URL path here, where Athena and Organizations post to the root
  // and name it in a header.
  EXPECT_EQ(Sent().url, "https://oam.eu-west-1.amazonaws.com/ListSinks");
  EXPECT_EQ(Sent().body, R"({"NextToken":"p"})");
  ASSERT_EQ(out->Items.size(), 1u);
  EXPECT_EQ(out->NextToken, "n");
}

TEST_F(ServicesTest, OrganizationsListings) {
  Reply(
      200,
      R"({"Accounts":[{"Id":"111122223333","Arn":"arn:aws:organizations::1:account/o-1/111122223333",
                 "Email":"a@example.com","Name":"prod","Status":"ACTIVE"}],"NextToken":"n"})");
  auto accounts = NewOrganizationsClient(cfg_)->ListAccountsForParent(
      ctx_, {.ParentId = "ou-ab-12", .NextToken = "p"});
  ASSERT_TRUE(accounts);
  // The fixture's region is eu-west-1, yet the request goes to us-east-1. Organizations is a
  // global service with one endpoint in the standard partition, so the configured region must not
  // end up in the host.
  EXPECT_EQ(Sent().url, "https://organizations.us-east-1.amazonaws.com/");
  // The scope has to switch region together with the host; signing for eu-west-1 and sending to
  // us-east-1 would be refused.
  EXPECT_NE(Header("Authorization").find("/us-east-1/organizations/aws4_request"),
            std::string::npos);
  EXPECT_EQ(Header("X-Amz-Target"), "AWSOrganizationsV20161128.ListAccountsForParent");
  EXPECT_EQ(Sent().body, R"({"ParentId":"ou-ab-12","NextToken":"p"})");
  ASSERT_EQ(accounts->Accounts.size(), 1u);
  EXPECT_EQ(accounts->Accounts[0].Email, "a@example.com");
  EXPECT_EQ(accounts->Accounts[0].Status, "ACTIVE");

  // The same client type with a second operation, distinguished on the wire only by its target
  // header and body.
  Reply(200, R"({"OrganizationalUnits":[{"Id":"ou-ab-34","Name":"child"}]})");
  auto units = NewOrganizationsClient(cfg_)->ListOrganizationalUnitsForParent(
      ctx_, {.ParentId = "ou-ab-12"});
  ASSERT_TRUE(units);
  EXPECT_EQ(Header("X-Amz-Target"), "AWSOrganizationsV20161128.ListOrganizationalUnitsForParent");
  ASSERT_EQ(units->OrganizationalUnits.size(), 1u);
  EXPECT_EQ(units->OrganizationalUnits[0].Id, "ou-ab-34");
  EXPECT_FALSE(units->NextToken);
}

// A list request with both paging members set writes them in the order and
// spelling of its service's model: the bytes are signed as sent.
TEST_F(ServicesTest, PagingMembersInModelOrder) {
  // One row per service. C++ requires designated initializers in declaration order, so the member
  // order inside each call below also mirrors the input struct: Athena declares NextToken before
  // MaxResults, while OAM declares them the other way round.
  struct Case {
    // Also selects the answer format and the compared field in the loop below, so renaming the
    // redshift or prometheus row changes what is checked.
    std::string name;
    // Reduces calls with different result types to a plain success flag, which lets them share one
    // table. The config is passed at call time, after Reply has filled it in.
    std::function<bool(const Config&)> call;
    std::string want;  // the body, or the URL when the members go in the query
  } cases[] = {
      {"athena",
       [&](const Config& c) {
         return NewAthenaClient(c)
             ->ListWorkGroups(ctx_, {.NextToken = "p", .MaxResults = 50})
             .has_value();
       },
       R"({"NextToken":"p","MaxResults":50})"},
      {"organizations",
       [&](const Config& c) {
         // ParentId is written ahead of the paging members, so the row fixes the position of all
         // three.
         return NewOrganizationsClient(c)
             ->ListAccountsForParent(ctx_, {.ParentId = "r-1", .NextToken = "p", .MaxResults = 20})
             .has_value();
       },
       R"({"ParentId":"r-1","NextToken":"p","MaxResults":20})"},
      {"oam",
       [&](const Config& c) {
         return NewOAMClient(c)->ListSinks(ctx_, {.MaxResults = 100, .NextToken = "p"}).has_value();
       },
       R"({"MaxResults":100,"NextToken":"p"})"},
      {"twinmaker",
       [&](const Config& c) {
         return NewTwinMakerClient(c)
             ->ListWorkspaces(ctx_, {.MaxResults = 200, .NextToken = "p"})
             .has_value();
       },
       R"({"maxResults":200,"nextToken":"p"})"},
      {"redshift serverless",
       [&](const Config& c) {
         return NewRedshiftServerlessClient(c)
             ->ListWorkgroups(ctx_, {.MaxResults = 100, .NextToken = "p"})
             .has_value();
       },
       R"({"maxResults":100,"nextToken":"p"})"},
      {"opensearch serverless",
       [&](const Config& c) {
         return NewOpenSearchServerlessClient(c)
             ->ListCollections(ctx_, {.MaxResults = 100, .NextToken = "p"})
             .has_value();
       },
       R"({"maxResults":100,"nextToken":"p"})"},
      {"redshift",
       [&](const Config& c) {
         // Redshift names its paging members MaxRecords and Marker, and they follow Action and
         // Version in the form.
         return NewRedshiftClient(c)
             ->DescribeClusters(ctx_, {.MaxRecords = 100, .Marker = "p"})
             .has_value();
       },
       "Action=DescribeClusters&Version=2012-12-01&MaxRecords=100&Marker=p"},
      {"prometheus",
       [&](const Config& c) {
         return NewPrometheusClient(c)
             ->ListWorkspaces(ctx_, {.MaxResults = 100, .NextToken = "p"})
             .has_value();
       },
       "https://aps.eu-west-1.amazonaws.com/workspaces?maxResults=100&nextToken=p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Redshift needs an XML answer with the expected outer element, since "{}" would fail to
    // decode. For the other services an empty object is enough, because only the request matters
    // here.
    Reply(200,
          c.name == "redshift"
              ? "<DescribeClustersResponse><DescribeClustersResult/></DescribeClustersResponse>"
              : "{}");
    ASSERT_TRUE(c.call(cfg_));
    // The Prometheus listing is a GET with an empty body, so its paging members can only be seen
    // in the URL.
    EXPECT_EQ(c.name == "prometheus" ? Sent().url : Sent().body, c.want);
  }
}

TEST_F(ServicesTest, UnreadableAnswersAreDeserializationErrors) {
  // Valid JSON, but an array at the top level. The HTTP status is 200, so the failure has to come
  // from decoding.
  Reply(200, "[1,2]");
  auto out = NewOAMClient(cfg_)->ListSinks(ctx_, {});
  ASSERT_FALSE(out);
  // The whole text is pinned: operation, then status and request id, then the cause. The id comes
  // from the header that Reply adds, which shows that a decoding failure still carries the details
  // of the response.
  EXPECT_EQ(
      out.error().Message(),
      "operation error OAM: ListSinks, https response error StatusCode: 200, RequestID: rid, "
      "deserialization failed, failed to decode response body, JSON document is not an object");
  // Well-formed XML with the wrong outer element. It must be an error, since reading it leniently
  // would look like an account with no clusters.
  Reply(200, "<NotTheAnswer/>");
  auto clusters = NewRedshiftClient(cfg_)->DescribeClusters(ctx_, {});
  ASSERT_FALSE(clusters);
  EXPECT_EQ(clusters.error().Message(),
            "operation error Redshift: DescribeClusters, https response error StatusCode: 200, "
            "RequestID: rid, deserialization failed, failed to decode response body, no "
            "DescribeClustersResponse element");
}

// Role credentials are used until they expire: an expiry that cannot be read
// fails the answer instead of making the credentials look permanent.
TEST_F(ServicesTest, STSCredentialsExpiry) {
  struct Case {
    std::string expiration;  // the element, or nothing
    std::string error;       // empty for success
    // Read only for rows that expect success; in the failing rows the loop moves on before
    // reaching it. An absent element and an empty one both mean no expiry, whereas text that can't
    // be used is an error. That includes the fourth row, whose timestamp has the right form but is
    // refused.
    bool expires;
  } cases[] = {
      {"<Expiration>2099-01-01T00:00:00Z</Expiration>", "", true},
      {"", "", false},
      {"<Expiration></Expiration>", "", false},
      {"<Expiration>1049-01-01T00:00:00Z</Expiration>",
       "invalid Expiration \"1049-01-01T00:00:00Z\"", false},
      {"<Expiration>tomorrow</Expiration>", "invalid Expiration \"tomorrow\"", false},
  };
  for (const auto& c : cases) {
    // Both operations return the same Credentials element, so each row runs against both and they
    // can't drift apart in how they treat the expiry.
    for (std::string op : {"AssumeRole", "AssumeRoleWithWebIdentity"}) {
      SCOPED_TRACE(op + " " + c.expiration);
      // Element names are built from the operation. For AssumeRole this gives AssumeRoleResponse,
      // then AssumeRoleResult, then Credentials. A row with no expiration text simply leaves the
      // element out.
      Reply(200, "<" + op + "Response><" + op +
                     "Result><Credentials><AccessKeyId>K</AccessKeyId><SecretAccessKey>S"
                     "</SecretAccessKey>" +
                     c.expiration + "</Credentials></" + op + "Result></" + op + "Response>");
      auto client = NewSTSClient(cfg_);
      // Starts as a failure, so if neither branch assigned a result the checks would report "not
      // run" instead of passing on a default value.
      base::Result<sts::Credentials> got = base::Fail(base::Error::New("not run"));
      if (op == "AssumeRole") {
        auto out = client->AssumeRole(ctx_, {.RoleArn = "r", .RoleSessionName = "s"});
        // The two operations return different output types. Each is reduced to its credentials or
        // its error, so that the checks below are written once.
        got = out ? base::Result<sts::Credentials>(out->Credentials)
                  : base::Result<sts::Credentials>(base::Fail(out.error()));
      } else {
        auto out = client->AssumeRoleWithWebIdentity(
            ctx_, {.RoleArn = "r", .RoleSessionName = "s", .WebIdentityToken = "t"});
        got = out ? base::Result<sts::Credentials>(out->Credentials)
                  : base::Result<sts::Credentials>(base::Fail(out.error()));
      }
      if (!c.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(),
                  "operation error STS: " + op +
                      ", https response error StatusCode: 200, RequestID: rid, deserialization "
                      "failed, failed to decode response body, " +
                      c.error);
        // A failed result holds no credentials, so the success checks must be skipped.
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->AccessKeyId, "K");
      // Only the presence of an expiry is compared, not its value.
      EXPECT_EQ(got->Expiration.has_value(), c.expires);
    }
  }
}

}  // namespace
}  // namespace platform::aws
