// In-process fakes of the narrow AWS API interfaces that resource discovery
// calls, and a ResourcesClient whose builders hand them out while recording
// every (region, account) they were asked for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/client/aws/resources_client.h"

namespace testing_support {

namespace paws = platform::aws;

// Each operation answers through a replaceable function; an unset one fails
// the call, so a test sees any call it did not expect.
template <class Out, class In>
using Op = std::function<base::Result<Out>(const base::Context&, const In&)>;

// Shared body of the overrides below. Each passes its own operation name, so a call nobody
// prepared for ends in an error such as "unexpected call ListSinks".
template <class Out, class In>
base::Result<Out> Run(const Op<Out, In>& op, const base::Context& ctx, const In& in,
                      const char* name) {
  // Calling an empty std::function throws, so the unset case is turned into an ordinary failed
  // result first.
  if (!op) return base::Fail(base::Error::New(std::string("unexpected call ") + name));
  return op(ctx, in);
}

// Sets the pattern for the fakes that follow: one Op per operation, and an Interface alias from
// which FakeAWS::Builder takes the type it must return. The Op is looked up at each call, so a
// test may replace it between two fetches and a client built earlier gets the new answer.
struct FakePrometheus : paws::PrometheusAPI {
  using Interface = paws::PrometheusAPI;
  Op<paws::amp::DescribeWorkspaceOutput, paws::amp::DescribeWorkspaceInput> describe;
  Op<paws::amp::ListWorkspacesOutput, paws::amp::ListWorkspacesInput> list;
  base::Result<paws::amp::DescribeWorkspaceOutput> DescribeWorkspace(
      const base::Context& ctx, const paws::amp::DescribeWorkspaceInput& in) override {
    return Run(describe, ctx, in, "DescribeWorkspace");
  }
  base::Result<paws::amp::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const paws::amp::ListWorkspacesInput& in) override {
    return Run(list, ctx, in, "ListWorkspaces");
  }
};

// Serves the domain half of OpenSearch discovery; FakeOpenSearchServerless serves the collections.
// A failed listing on either side drops the results of both, so a test of that service needs both
// list functions set.
struct FakeElasticsearch : paws::ElasticsearchAPI {
  using Interface = paws::ElasticsearchAPI;
  Op<paws::elasticsearch::DescribeElasticsearchDomainsOutput,
     paws::elasticsearch::DescribeElasticsearchDomainsInput>
      describe;
  Op<paws::elasticsearch::ListDomainNamesOutput, paws::elasticsearch::ListDomainNamesInput> list;
  base::Result<paws::elasticsearch::DescribeElasticsearchDomainsOutput>
  DescribeElasticsearchDomains(
      const base::Context& ctx,
      const paws::elasticsearch::DescribeElasticsearchDomainsInput& in) override {
    return Run(describe, ctx, in, "DescribeElasticsearchDomains");
  }
  base::Result<paws::elasticsearch::ListDomainNamesOutput> ListDomainNames(
      const base::Context& ctx, const paws::elasticsearch::ListDomainNamesInput& in) override {
    return Run(list, ctx, in, "ListDomainNames");
  }
};

// The listing supplies names, and batch_get is then asked for details by name, so a useful setup
// answers the two consistently.
struct FakeOpenSearchServerless : paws::OpenSearchServerlessAPI {
  using Interface = paws::OpenSearchServerlessAPI;
  Op<paws::opensearchserverless::BatchGetCollectionOutput,
     paws::opensearchserverless::BatchGetCollectionInput>
      batch_get;
  Op<paws::opensearchserverless::ListCollectionsOutput,
     paws::opensearchserverless::ListCollectionsInput>
      list;
  base::Result<paws::opensearchserverless::BatchGetCollectionOutput> BatchGetCollection(
      const base::Context& ctx,
      const paws::opensearchserverless::BatchGetCollectionInput& in) override {
    return Run(batch_get, ctx, in, "BatchGetCollection");
  }
  base::Result<paws::opensearchserverless::ListCollectionsOutput> ListCollections(
      const base::Context& ctx,
      const paws::opensearchserverless::ListCollectionsInput& in) override {
    return Run(list, ctx, in, "ListCollections");
  }
};

// Discovery combines the three listings into catalog, database and workgroup. The databases
// function is called with a catalog name taken from the catalogs answer.
struct FakeAthena : paws::AthenaAPI {
  using Interface = paws::AthenaAPI;
  Op<paws::athena::ListDataCatalogsOutput, paws::athena::ListDataCatalogsInput> catalogs;
  Op<paws::athena::ListDatabasesOutput, paws::athena::ListDatabasesInput> databases;
  Op<paws::athena::ListWorkGroupsOutput, paws::athena::ListWorkGroupsInput> workgroups;
  base::Result<paws::athena::ListDataCatalogsOutput> ListDataCatalogs(
      const base::Context& ctx, const paws::athena::ListDataCatalogsInput& in) override {
    return Run(catalogs, ctx, in, "ListDataCatalogs");
  }
  base::Result<paws::athena::ListDatabasesOutput> ListDatabases(
      const base::Context& ctx, const paws::athena::ListDatabasesInput& in) override {
    return Run(databases, ctx, in, "ListDatabases");
  }
  base::Result<paws::athena::ListWorkGroupsOutput> ListWorkGroups(
      const base::Context& ctx, const paws::athena::ListWorkGroupsInput& in) override {
    return Run(workgroups, ctx, in, "ListWorkGroups");
  }
};

// Used together with FakeRedshiftServerless. The clusters are listed first, and a failure here
// keeps the serverless builder from being called at all.
struct FakeRedshift : paws::RedshiftAPI {
  using Interface = paws::RedshiftAPI;
  Op<paws::redshift::DescribeClustersOutput, paws::redshift::DescribeClustersInput> describe;
  base::Result<paws::redshift::DescribeClustersOutput> DescribeClusters(
      const base::Context& ctx, const paws::redshift::DescribeClustersInput& in) override {
    return Run(describe, ctx, in, "DescribeClusters");
  }
};

struct FakeRedshiftServerless : paws::RedshiftServerlessAPI {
  using Interface = paws::RedshiftServerlessAPI;
  Op<paws::redshiftserverless::ListWorkgroupsOutput, paws::redshiftserverless::ListWorkgroupsInput>
      list;
  base::Result<paws::redshiftserverless::ListWorkgroupsOutput> ListWorkgroups(
      const base::Context& ctx, const paws::redshiftserverless::ListWorkgroupsInput& in) override {
    return Run(list, ctx, in, "ListWorkgroups");
  }
};

// The tags function is asked by the ARN of a listed workspace and supplies the dashboard role, so
// list alone is not enough for a test that expects workspaces.
struct FakeTwinMaker : paws::TwinMakerAPI {
  using Interface = paws::TwinMakerAPI;
  Op<paws::twinmaker::ListTagsForResourceOutput, paws::twinmaker::ListTagsForResourceInput> tags;
  Op<paws::twinmaker::ListWorkspacesOutput, paws::twinmaker::ListWorkspacesInput> list;
  base::Result<paws::twinmaker::ListTagsForResourceOutput> ListTagsForResource(
      const base::Context& ctx, const paws::twinmaker::ListTagsForResourceInput& in) override {
    return Run(tags, ctx, in, "ListTagsForResource");
  }
  base::Result<paws::twinmaker::ListWorkspacesOutput> ListWorkspaces(
      const base::Context& ctx, const paws::twinmaker::ListWorkspacesInput& in) override {
    return Run(list, ctx, in, "ListWorkspaces");
  }
};

// Used for the CloudWatch monitoring flag. A denied sink listing there gives a flag of false and
// no warning, so set this function explicitly instead of counting on a warning to reveal that it
// is unset.
struct FakeOAM : paws::OAMAPI {
  using Interface = paws::OAMAPI;
  Op<paws::oam::ListSinksOutput, paws::oam::ListSinksInput> list;
  base::Result<paws::oam::ListSinksOutput> ListSinks(const base::Context& ctx,
                                                     const paws::oam::ListSinksInput& in) override {
    return Run(list, ctx, in, "ListSinks");
  }
};

// One fake of each service, shared by every builder call, and the record of
// builder calls as "<builder> <region>/<account>".
class FakeAWS {
 public:
  // The builders copy these pointers when Client() runs. Change the functions inside a fake to
  // alter later answers; putting a new fake into the member does not reach a client that already
  // exists.
  std::shared_ptr<FakePrometheus> prom = std::make_shared<FakePrometheus>();
  std::shared_ptr<FakeElasticsearch> es = std::make_shared<FakeElasticsearch>();
  std::shared_ptr<FakeAthena> athena = std::make_shared<FakeAthena>();
  std::shared_ptr<FakeRedshift> redshift = std::make_shared<FakeRedshift>();
  std::shared_ptr<FakeRedshiftServerless> redshift_serverless =
      std::make_shared<FakeRedshiftServerless>();
  std::shared_ptr<FakeTwinMaker> twinmaker = std::make_shared<FakeTwinMaker>();
  std::shared_ptr<FakeOpenSearchServerless> aoss = std::make_shared<FakeOpenSearchServerless>();
  std::shared_ptr<FakeOAM> oam = std::make_shared<FakeOAM>();

  // Copies the log under the lock, in the order in which the builders were called. With several
  // regions or accounts that order can vary between runs.
  std::vector<std::string> builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }

 private:
  // Makes a builder that logs its arguments and hands out the shared fake, typed as the service
  // interface. The closure keeps the fake alive through its shared_ptr but holds a plain pointer
  // to this object, so FakeAWS must outlive each use of the client.
  template <class Fake>
  auto Builder(std::string name, std::shared_ptr<Fake> fake) {
    using API = typename std::remove_reference_t<decltype(*fake)>::Interface;
    return [this, name, fake](const std::string& region,
                              const std::string& account) -> base::Result<std::shared_ptr<API>> {
      // Fetchers for different regions and accounts may call their builders at the same time.
      std::lock_guard lock(mu_);
      // A call for account 123 is logged as "prom eu-west-1/123"; without an account the entry
      // ends in the slash, "prom eu-west-1/".
      builds_.push_back(name + " " + region + "/" + account);
      return std::shared_ptr<API>(fake);
    };
  }

 public:
  // Each call returns a new client, but all of them share the fakes and the one log. A test that
  // counts builder calls therefore needs a FakeAWS of its own.
  app::client::aws::ResourcesClient Client() {
    return app::client::aws::ResourcesClient(app::client::aws::APIBuilders{
        .promAPIBuilder = Builder("prom", prom),
        .elasticAPIBuilder = Builder("elastic", es),
        .athenaAPIBuilder = Builder("athena", athena),
        .redshiftAPIBuilder = Builder("redshift", redshift),
        .redshiftServerlessAPIBuilder = Builder("redshiftServerless", redshift_serverless),
        .twinMakerAPIBuilder = Builder("twinmaker", twinmaker),
        .openSearchServerlessAPIBuilder = Builder("aoss", aoss),
        .oamAPIBuilder = Builder("oam", oam),
    });
  }

 private:
  // Guards builds_ alone. The Op functions run without it, so those that write to shared test
  // state bring their own mutex or atomic.
  std::mutex mu_;
  std::vector<std::string> builds_;
};

}  // namespace testing_support
