/*
 * Checks resource discovery for each AWS service, and the fan-out and paging beneath it, against
 * the in-process fakes. A test sets functions on a FakeAWS, directly or through a small "world"
 * struct whose Serve installs them, then calls Fetch and compares resources, warnings, JSON or the
 * log of builder calls. Failures inside a fetch are expected as warnings in a successful answer;
 * cancellation is the case tested here that fails the whole request. The fakes may be called from
 * several tasks at once, so state they write is locked or atomic where calls can overlap, and such
 * results are compared without order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "app/client/aws/paging.h"
#include "app/client/aws/resources_client.h"
#include "app/models/json.h"
#include "aws_fakes.h"
#include "base/fiber.h"
#include "live_tasks.h"

namespace app::client::aws {
namespace {

namespace paws = platform::aws;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing_support::FakeAWS;

// Builds an error whose text depends on op alone, so a test can compare a warning with
// Denied(op).Message() and see that it was passed on unchanged.
base::Error Denied(const std::string& op) {
  return base::Error::New("operation error X: " + op +
                          ", https response error StatusCode: 403, RequestID: r1, api error "
                          "AccessDeniedException: denied");
}

// Takes the accounts as a plain vector, the form in which an empty list means that no account was
// named. Tests that need an absent list or a given but empty one call FetchResources with an
// optional instead.
base::Result<models::ResourcesResponse> Fetch(ResourcesClient& client, const std::string& service,
                                              std::vector<std::string> regions = {"eu-west-1"},
                                              std::vector<std::string> accounts = {}) {
  return client.FetchResources(base::Context::Background(), service, regions, accounts);
}

// Keeps response order and dereferences the optional list, so it needs an answer whose Resources
// are present.
std::vector<std::string> IdsOf(const models::ResourcesResponse& r) {
  std::vector<std::string> ids;
  for (const auto& res : *r.Resources) ids.push_back(res.ID);
  return ids;
}

// Prometheus answers with workspaces "<region>/<account>/wN" for every pair.
void ServeWorkspaces(FakeAWS& fake, int per_pair) {
  // Every region and account gets the same ids, "w0", "w1" and so on. The region and account seen
  // in a resource are therefore filled in by the client, not by this answer.
  fake.prom->list = [per_pair](const base::Context&, const paws::amp::ListWorkspacesInput&) {
    paws::amp::ListWorkspacesOutput out;
    for (int i = 0; i < per_pair; ++i)
      out.Workspaces.push_back({.WorkspaceId = "w" + std::to_string(i)});
    return out;
  };
  // Echoes the requested id and leaves the other fields at their defaults. A test that wants
  // failures or counting replaces this function after calling ServeWorkspaces.
  fake.prom->describe = [](const base::Context&, const paws::amp::DescribeWorkspaceInput& in) {
    return paws::amp::DescribeWorkspaceOutput{.Workspace = {.WorkspaceId = in.WorkspaceId}};
  };
}

// --- The fan-out -----------------------------------------------------------

TEST(ResourcesFanOut, ServicesWithoutFetcherAnswerAbsentListsWithoutCalls) {
  FakeAWS fake;
  auto client = fake.Client();
  // The capitalised "Prometheus" shows that names are matched by case, and the empty name is
  // handled like any other unknown one.
  for (const char* service : {"xray", "sitewise", "timestream", "Prometheus", ""}) {
    auto r = Fetch(client, service, {"eu-west-1", "us-east-2"}, {"1", "2"});
    ASSERT_TRUE(r.has_value());
    // Absent lists serialise as null. A known service that finds nothing gives [] instead, so the
    // two cases stay distinguishable to whoever reads the JSON.
    EXPECT_EQ(models::ToJson(*r), R"({"resources":null,"warnings":null})") << service;
  }
  EXPECT_THAT(fake.builds(), IsEmpty());
}

// The number of searches is regions times accounts: two regions and three accounts give six. An
// absent account list counts as one empty account, while a given but empty list multiplies by
// zero.
TEST(ResourcesFanOut, OneTaskPerRegionAndAccount) {
  struct Case {
    std::vector<std::string> regions;
    std::optional<std::vector<std::string>> accounts;
    std::vector<std::string> want_builds;
  };
  const Case cases[] = {
      // No account list: each region once, with an empty account.
      {{"eu-west-1", "us-east-2"}, std::nullopt, {"prom eu-west-1/", "prom us-east-2/"}},
      {{"eu-west-1", "us-east-2"},
       std::vector<std::string>{"1", "2", "3"},
       {"prom eu-west-1/1", "prom eu-west-1/2", "prom eu-west-1/3", "prom us-east-2/1",
        "prom us-east-2/2", "prom us-east-2/3"}},
      // A given but empty account list searches nothing.
      {{"eu-west-1"}, std::vector<std::string>{}, {}},
      {{}, std::vector<std::string>{"1"}, {}},
      // Repeats are searched again.
      {{"eu-west-1", "eu-west-1"}, std::nullopt, {"prom eu-west-1/", "prom eu-west-1/"}},
  };
  for (const auto& c : cases) {
    FakeAWS fake;
    // One workspace per search makes the resource count equal the number of expected builder
    // calls.
    ServeWorkspaces(fake, 1);
    auto client = fake.Client();
    auto r =
        client.FetchResources(base::Context::Background(), "prometheus", c.regions, c.accounts);
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(fake.builds(), UnorderedElementsAreArray(c.want_builds));
    ASSERT_TRUE(r->Resources.has_value());
    ASSERT_TRUE(r->Warnings.has_value());
    EXPECT_EQ(r->Resources->size(), c.want_builds.size());
    // Rebuilds the log format of the builders from each resource, so a single expected list checks
    // both who was asked and how the answers were labelled.
    std::vector<std::string> pairs;
    for (const auto& res : *r->Resources)
      pairs.push_back("prom " + res.RegionID + "/" + res.AccountID);
    EXPECT_THAT(pairs, UnorderedElementsAreArray(c.want_builds));
  }
}

TEST(ResourcesFanOut, InterfaceTreatsAnEmptyAccountListAsNoneNamed) {
  FakeAWS fake;
  ServeWorkspaces(fake, 1);
  auto client = fake.Client();
  // The braces make an empty plain vector here, not an absent optional, and the region is still
  // searched once. The optional form with an empty list searches nothing.
  auto r = Fetch(client, "prometheus", {"eu-west-1"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(fake.builds(), ElementsAre("prom eu-west-1/"));
  // The empty account stays in the JSON as a key with an empty value; it is not left out.
  EXPECT_NE(models::ToJson(*r).find(R"("accountId":"")"), std::string::npos);
}

// Two regions, two accounts and two workspaces give eight failed describes, each with a warning of
// its own even though only two different texts occur.
TEST(ResourcesFanOut, WarningsWithoutResources) {
  FakeAWS fake;
  fake.prom->list = [](const base::Context&, const paws::amp::ListWorkspacesInput&) {
    return paws::amp::ListWorkspacesOutput{
        .Workspaces = {{.WorkspaceId = "a"}, {.WorkspaceId = "b"}}};
  };
  fake.prom->describe = [](const base::Context&, const paws::amp::DescribeWorkspaceInput& in)
      -> base::Result<paws::amp::DescribeWorkspaceOutput> {
    return base::Fail(base::Error::New("gone " + in.WorkspaceId));
  };
  auto client = fake.Client();
  auto r = Fetch(client, "prometheus", {"eu-west-1", "us-east-2"}, {"1", "2"});
  ASSERT_TRUE(r.has_value());
  // The 16 characters compared end just after the comma, so this proves an empty list rather than
  // null without fixing the order of the warnings.
  EXPECT_EQ(models::ToJson(*r).substr(0, 16), R"({"resources":[],)");
  EXPECT_EQ(r->Warnings->size(), 8u);
}

// Ten regions, two accounts and 20 workspaces make 400 possible describe calls. Cancelling at the
// 50th hits the fetch while results are still being handed over.
TEST(ResourcesFanOut, CancelWhileHandingOverFailsAndLeavesNoTaskRunning) {
  FakeAWS fake;
  ServeWorkspaces(fake, 20);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Describe tasks run concurrently, so the counter is atomic, and only one of them can see the
  // value 50.
  std::atomic<int> described{0};
  fake.prom->describe = [&, cancel = cancel](const base::Context&,
                                             const paws::amp::DescribeWorkspaceInput& in) {
    if (++described == 50) cancel();
    return paws::amp::DescribeWorkspaceOutput{.Workspace = {.WorkspaceId = in.WorkspaceId}};
  };
  auto client = fake.Client();
  std::vector<std::string> regions;
  for (int i = 0; i < 10; ++i) regions.push_back("r" + std::to_string(i));
  // The accounts are wrapped in an optional explicitly, which selects that form of FetchResources
  // over the plain vector one.
  auto r = client.FetchResources(ctx, "prometheus", regions,
                                 std::optional<std::vector<std::string>>({"1", "2"}));
  // No partial answer is allowed after a cancel, although dozens of describes had already
  // succeeded.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();
  EXPECT_EQ(testing_support::LiveTasks(), 0);
}

TEST(ResourcesFanOut, ATaskThatCannotStartIsOneWarningAndTheRestIsAnswered) {
  // Starts refused in the middle of the fan-out (no stack or worker to be
  // had) give one warning each, in the form of the call the task would have
  // made first; every other fetcher and describe task is answered as usual.
  struct Case {
    const char* name;
    // Tells the two kinds of start apart by where they are made: fetchers are started by the
    // test's own thread, describe tasks from a fetcher's fiber.
    bool on_task;  // refuse a start made by a fetcher (a describe task)
    int nth;       // the nth such start, counting from 1
    size_t want_resources;
    std::string want_warning;
  };
  // The cause is compared as part of a prefix, so whatever detail follows it in the message does
  // not matter.
  const std::string cause = ", cannot start a task: cannot map a fiber stack";
  // Two regions and three accounts make six fetchers with two workspaces each, 12 resources in
  // full. A refused fetcher loses two and leaves 10; a refused describe task loses one and leaves
  // 11.
  const Case cases[] = {
      // The caller starts two collectors, then six fetchers in order.
      {"fourth fetcher", false, 2 + 4, 5 * 2, "operation error amp: ListWorkspaces" + cause},
      {"a describe task", true, 3, 6 * 2 - 1, "operation error amp: DescribeWorkspace" + cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAWS fake;
    ServeWorkspaces(fake, 2);
    std::atomic<int> starts{0};
    // The kind is tested before the counter is raised, so starts of the other kind do not shift
    // nth. For the fetcher case the sixth start of the caller is refused: two collectors, then the
    // fourth fetcher.
    base::internal::RefuseTaskStartsForTesting(
        [&] { return base::OnFiber() == c.on_task && ++starts == c.nth; });
    auto client = fake.Client();
    auto r = Fetch(client, "prometheus", {"eu-west-1", "us-east-2"}, {"1", "2", "3"});
    // The hook refers to locals of this iteration. It is cleared ahead of the ASSERT lines, which
    // could return from the test and leave it installed.
    base::internal::RefuseTaskStartsForTesting(nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Resources->size(), c.want_resources);
    ASSERT_EQ(r->Warnings->size(), 1u);
    EXPECT_TRUE(r->Warnings->front().starts_with(c.want_warning)) << r->Warnings->front();
  }
  // Checked after both cases, so neither a refused fetcher nor a refused describe may leave a task
  // behind.
  EXPECT_EQ(testing_support::LiveTasks(), 0);
}

// --- Prometheus ------------------------------------------------------------

TEST(PrometheusFetcher, PagesDescribesAndReportsEachWorkspace) {
  FakeAWS fake;
  std::mutex mu;
  std::vector<std::optional<std::string>> tokens;
  fake.prom->list = [&](const base::Context&, const paws::amp::ListWorkspacesInput& in) {
    std::lock_guard lock(mu);
    // The expected page size of 1000 is why the fake fills its first page with that many
    // workspaces.
    EXPECT_EQ(in.MaxResults, 1000);
    EXPECT_FALSE(in.Alias.has_value());
    tokens.push_back(in.NextToken);
    paws::amp::ListWorkspacesOutput out;
    // The first page holds w0 to w999 and the second w1000 to w1199, so the 1200 ids do not
    // overlap.
    int base = in.NextToken ? 1000 : 0;
    int n = in.NextToken ? 200 : 1000;
    for (int i = 0; i < n; ++i)
      out.Workspaces.push_back({.WorkspaceId = "w" + std::to_string(base + i)});
    if (!in.NextToken) out.NextToken = "t2";
    return out;
  };
  fake.prom->describe = [](const base::Context&, const paws::amp::DescribeWorkspaceInput& in)
      -> base::Result<paws::amp::DescribeWorkspaceOutput> {
    // One failing describe in the middle of a page must cost that workspace alone: 1199 of 1200
    // remain, with one warning.
    if (in.WorkspaceId == "w7") return base::Fail(base::Error::New("describe w7 failed"));
    return paws::amp::DescribeWorkspaceOutput{
        .Workspace = {.WorkspaceId = in.WorkspaceId,
                      .Alias = in.WorkspaceId == "w1" ? "prod" : "",
                      .Arn = "arn:" + in.WorkspaceId,
                      .PrometheusEndpoint = "https://aps/" + in.WorkspaceId + "/"}};
  };
  auto client = fake.Client();
  auto r = Fetch(client, "prometheus", {"eu-west-1"}, {"123"});
  ASSERT_TRUE(r.has_value());
  // The absent first token and then "t2" prove that there were exactly two list calls and that the
  // second passed on the token of the first.
  EXPECT_THAT(tokens, ElementsAre(std::nullopt, std::optional<std::string>("t2")));
  EXPECT_EQ(r->Resources->size(), 1199u);
  EXPECT_THAT(*r->Warnings, ElementsAre("describe w7 failed"));
  auto it = std::find_if(r->Resources->begin(), r->Resources->end(),
                         [](const auto& res) { return res.ID == "w1"; });
  ASSERT_NE(it, r->Resources->end());
  // Only the start is compared, covering the described fields plus region and account; the blocks
  // for other services that follow are left to other tests.
  EXPECT_THAT(
      models::ToJson(*it),
      ::testing::StartsWith(
          R"({"id":"w1","name":"prod","endpoint":"https://aps/w1/","arn":"arn:w1","regionId":"eu-west-1","accountId":"123",)"));
  auto unnamed = std::find_if(r->Resources->begin(), r->Resources->end(),
                              [](const auto& res) { return res.ID == "w2"; });
  ASSERT_NE(unnamed, r->Resources->end());
  // An empty alias leaves the name key out altogether instead of writing an empty string.
  EXPECT_EQ(models::ToJson(*unnamed).find("\"name\""), std::string::npos);
}

// The first page delivers w1 before the second one is denied. Reporting w1 would make a partial
// listing look complete, so only the warning may remain.
TEST(PrometheusFetcher, FailedPageDropsTheWholeListing) {
  FakeAWS fake;
  fake.prom->list = [](const base::Context&, const paws::amp::ListWorkspacesInput& in)
      -> base::Result<paws::amp::ListWorkspacesOutput> {
    if (in.NextToken) return base::Fail(Denied("ListWorkspaces"));
    return paws::amp::ListWorkspacesOutput{.Workspaces = {{.WorkspaceId = "w1"}}, .NextToken = "t"};
  };
  auto client = fake.Client();
  auto r = Fetch(client, "prometheus");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r->Resources, IsEmpty());
  EXPECT_THAT(*r->Warnings, ElementsAre(Denied("ListWorkspaces").Message()));

  // An account without workspaces: nothing at all.
  fake.prom->list = [](const base::Context&, const paws::amp::ListWorkspacesInput&) {
    return paws::amp::ListWorkspacesOutput{};
  };
  // The same client is reused: its builder hands out the same fake, whose list function has just
  // been replaced.
  auto empty = Fetch(client, "prometheus");
  ASSERT_TRUE(empty.has_value());
  // Present but empty lists, unlike the null lists of a service without a fetcher.
  EXPECT_EQ(models::ToJson(*empty), R"({"resources":[],"warnings":[]})");
}

// --- Paging ----------------------------------------------------------------

struct Page {
  std::vector<int> items;
  // These plain structs show that the paging helper works with types outside the AWS model that
  // offer a NextToken, so it can be tested without a service fake.
  std::optional<std::string> NextToken;
};
struct PageIn {
  std::optional<std::string> NextToken;
};

// ForEachPage has to remember all the tokens it has seen, not just the last. In the round trip the
// tokens run a, b, a: the third answer brings back a, so the loop stops after three calls,
// although no two neighbouring tokens are equal.
TEST(Paging, RepeatedTokenEndsTheListing) {
  // Each case: the token every answer carries, by the token it was asked with.
  struct Case {
    const char* name;
    std::map<std::string, std::string> next;  // "" is the first call
    // Counts the answer that brings the repeated token, but no request made with it: a, a stops
    // after two calls.
    int calls;
    bool repeated;
  } cases[] = {
      {"last page", {{"", "a"}, {"a", "b"}}, 3, false},
      {"same token again and again", {{"", "a"}, {"a", "a"}}, 2, true},
      {"round trip to an earlier page", {{"", "a"}, {"a", "b"}, {"b", "a"}}, 3, true},
      {"first answer's token comes back", {{"", "x"}, {"x", "y"}, {"y", "z"}, {"z", "x"}}, 4, true},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<int> items;
    auto list = [&](const PageIn& in) -> base::Result<Page> {
      ++calls;
      // Turns endless paging into a failed listing, so a broken stop rule fails the test instead
      // of hanging it.
      if (calls > 10) return base::Fail(base::Error::New("looped"));
      // The page's single item is the call number, so the item count equals the number of pages
      // handed to the callback.
      Page page{.items = {calls}};
      // A token without an entry gets an answer without NextToken, which is the normal end of a
      // listing.
      if (auto it = c.next.find(in.NextToken.value_or("")); it != c.next.end())
        page.NextToken = it->second;
      return page;
    };
    base::Error err = ForEachPage({"amp", "ListWorkspaces"}, PageIn{}, list, [&](Page& p) {
      items.insert(items.end(), p.items.begin(), p.items.end());
    });
    EXPECT_EQ(calls, c.calls) << c.name;
    // The page that carries the repeated token still reaches the callback. Dropping what was
    // collected is left to the caller, as the Prometheus test below shows.
    EXPECT_EQ(items.size(), static_cast<size_t>(c.calls)) << c.name;
    if (c.repeated) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(),
                "operation error amp: ListWorkspaces, pagination stopped: repeated NextToken");
      // The typed error must still be found inside the result, so callers can recognise it without
      // parsing the text.
      EXPECT_NE(base::As<paws::OperationError>(err), nullptr);
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

// Both answers carry the token "same", so the listing stops at the second one. The helper had
// passed w1 on by then, but the fetcher treats the stop like a failed page and reports no
// workspace.
TEST(PrometheusFetcher, RepeatedTokenIsAWarning) {
  FakeAWS fake;
  fake.prom->list = [](const base::Context&, const paws::amp::ListWorkspacesInput&) {
    return paws::amp::ListWorkspacesOutput{.Workspaces = {{.WorkspaceId = "w1"}},
                                           .NextToken = "same"};
  };
  auto client = fake.Client();
  auto r = Fetch(client, "prometheus");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r->Resources, IsEmpty());
  EXPECT_THAT(*r->Warnings, ElementsAre("operation error amp: ListWorkspaces, pagination stopped: "
                                        "repeated NextToken"));
}

// --- CloudWatch ------------------------------------------------------------

TEST(CloudwatchFetcher, MonitoringFlagFromSinkPages) {
  // The fetcher asks for sinks page by page and stops at the first page that has one. With {0, 1,
  // 1} it makes two calls and never asks for the third page; with no sink anywhere it has to read
  // to the end.
  struct Case {
    const char* name;
    // Sinks per page; a negative entry makes that page fail.
    std::vector<int> pages;
    bool want;
    int want_calls;
  };
  const Case cases[] = {
      {"no sink", {0}, false, 1},
      {"sink on the second page", {0, 1, 1}, true, 2},
      {"sink on the first page", {2, 1}, true, 1},
      {"denied", {-1}, false, 1},
      {"empty pages to the end", {0, 0, 0}, false, 3},
      {"second page fails", {0, -1}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAWS fake;
    std::atomic<int> calls{0};
    fake.oam->list =
        [&](const base::Context&,
            const paws::oam::ListSinksInput& in) -> base::Result<paws::oam::ListSinksOutput> {
      EXPECT_FALSE(in.MaxResults.has_value());
      size_t page = in.NextToken ? std::stoul(*in.NextToken) : 0;
      // Pages are asked strictly in order, so the page index taken from the token equals the
      // number of calls answered so far.
      EXPECT_EQ(static_cast<int>(page), calls.load());
      ++calls;
      if (c.pages[page] < 0) return base::Fail(Denied("ListSinks"));
      paws::oam::ListSinksOutput out;
      // Only the number of sinks matters, so default-made entries are enough. The negative marker
      // has returned above and never reaches resize.
      out.Items.resize(c.pages[page]);
      if (page + 1 < c.pages.size()) out.NextToken = std::to_string(page + 1);
      return out;
    };
    auto client = fake.Client();
    auto r = Fetch(client, "cloudwatch", {"eu-west-1"}, {"123"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(calls.load(), c.want_calls);
    // Holds for the denied rows as well: a sink listing that fails means "not monitoring" and
    // leaves no warning, unlike failures in the other services.
    EXPECT_THAT(*r->Warnings, IsEmpty());
    ASSERT_EQ(r->Resources->size(), 1u);
    // The resource is made from the request alone, with the region as both id and name. The flag
    // is the only part that depends on the fake's answer.
    EXPECT_EQ(
        models::ToJson(r->Resources->front()),
        std::string(
            R"({"id":"eu-west-1","name":"eu-west-1","endpoint":"","arn":"","regionId":"eu-west-1","accountId":"123","athenaInfo":{"catalog":"","database":"","workgroup":""},"redshiftInfo":{"database":"","dbUser":"","serverless":false},"openSearchInfo":{"serverless":false},"cloudwatchInfo":{"isMonitoring":)") +
            (c.want ? "true" : "false") + "}}");
  }
}

// Without an account list each region still gives one resource, and its account stays empty.
TEST(CloudwatchFetcher, OneResourcePerRegionWithoutAccounts) {
  FakeAWS fake;
  fake.oam->list = [](const base::Context&, const paws::oam::ListSinksInput&) {
    return paws::oam::ListSinksOutput{};
  };
  auto client = fake.Client();
  auto r = Fetch(client, "cloudwatch", {"eu-west-1", "us-east-2"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(IdsOf(*r), UnorderedElementsAre("eu-west-1", "us-east-2"));
  for (const auto& res : *r->Resources) EXPECT_EQ(res.AccountID, "");
}

// --- OpenSearch ------------------------------------------------------------

struct OpenSearchWorld {
  // The source for both the domain listing and the describe answers, so the two agree unless a
  // test replaces a function.
  std::vector<paws::elasticsearch::ElasticsearchDomainStatus> domains;
  std::vector<std::string> collections;
  // Guards the two batch logs below, since batches may be described at the same time. The other
  // members are only read during a fetch and must be filled before it.
  std::mutex mu;
  std::vector<std::vector<std::string>> describe_batches, collection_batches;
  std::set<std::string> failing_batches;  // first name of a batch that fails

  // The installed functions hold a pointer to this object, so it must stay alive and in place
  // while a fetch runs. A test can replace single functions afterwards, as the failure test does
  // with the listings.
  void Serve(FakeAWS& fake) {
    fake.es->list = [this](const base::Context&,
                           const paws::elasticsearch::ListDomainNamesInput& in) {
      // No engine filter may be sent, so the choice of what to report is made on the version
      // afterwards.
      EXPECT_FALSE(in.EngineType.has_value());
      paws::elasticsearch::ListDomainNamesOutput out;
      for (const auto& d : domains) out.DomainNames.push_back({.DomainName = d.DomainName});
      return out;
    };
    fake.es->describe = [this](const base::Context&,
                               const paws::elasticsearch::DescribeElasticsearchDomainsInput& in)
        -> base::Result<paws::elasticsearch::DescribeElasticsearchDomainsOutput> {
      {
        std::lock_guard lock(mu);
        describe_batches.push_back(in.DomainNames);
      }
      // A batch is identified by its first name: "d5" fails the batch that starts with d5 but has
      // no effect when d5 stands further in. The batch was logged above, so failed ones are
      // counted too.
      if (failing_batches.contains(in.DomainNames.front())) return base::Fail(Denied("Describe"));
      paws::elasticsearch::DescribeElasticsearchDomainsOutput out;
      // Answers in the order of the request and leaves out names it does not know, without an
      // error.
      for (const auto& name : in.DomainNames) {
        for (const auto& d : domains) {
          if (d.DomainName == name) out.DomainStatusList.push_back(d);
        }
      }
      return out;
    };
    fake.aoss->list = [this](const base::Context&,
                             const paws::opensearchserverless::ListCollectionsInput& in) {
      // The listing has to be a single plain call. Following the token set below would trip the
      // first of these checks.
      EXPECT_FALSE(in.NextToken.has_value());
      EXPECT_FALSE(in.MaxResults.has_value());
      EXPECT_FALSE(in.CollectionFilters.has_value());
      paws::opensearchserverless::ListCollectionsOutput out;
      for (const auto& c : collections)
        out.CollectionSummaries.push_back({.Id = "id-" + c, .Name = c});
      out.NextToken = "more";  // never followed
      return out;
    };
    fake.aoss->batch_get = [this](const base::Context&,
                                  const paws::opensearchserverless::BatchGetCollectionInput& in)
        -> base::Result<paws::opensearchserverless::BatchGetCollectionOutput> {
      // Details are requested by name, which is why the batch log and failing_batches hold names,
      // not ids.
      EXPECT_TRUE(in.Ids.empty());
      {
        std::lock_guard lock(mu);
        collection_batches.push_back(in.Names);
      }
      if (failing_batches.contains(in.Names.front())) return base::Fail(Denied("BatchGet"));
      paws::opensearchserverless::BatchGetCollectionOutput out;
      for (const auto& n : in.Names) {
        out.CollectionDetails.push_back(
            {.Id = "id-" + n, .Name = n, .Arn = "arn-" + n, .CollectionEndpoint = "https://" + n});
      }
      return out;
    };
  }
};

// The default version passes the version filter, so tests about other things need not mention it.
// The endpoint is set as well and has to be cleared to test the fallback.
paws::elasticsearch::ElasticsearchDomainStatus Domain(const std::string& name,
                                                      std::optional<std::string> version = "7.10") {
  return {.DomainId = "id-" + name,
          .DomainName = name,
          .ARN = "arn-" + name,
          .Endpoint = "search-" + name,
          .ElasticsearchVersion = std::move(version)};
}

// Batches can arrive in any order, so their sizes are sorted from large to small through reverse
// iterators: 2, 5, 5 becomes 5, 5, 2.
std::vector<size_t> Sizes(const std::vector<std::vector<std::string>>& batches) {
  std::vector<size_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.size());
  std::sort(sizes.rbegin(), sizes.rend());
  return sizes;
}

// Domains and collections are cut into batches of five separately: 12 domains give 5, 5 and 2,
// while 5 domains and 7 collections give one batch of the first kind and 5 and 2 of the second. An
// empty list must cause no describe call at all.
TEST(OpenSearchFetcher, BatchesOfFive) {
  struct Case {
    int domains, collections;
    std::vector<size_t> want_domain_batches, want_collection_batches;
  };
  const Case cases[] = {
      {12, 0, {5, 5, 2}, {}},
      {5, 7, {5}, {5, 2}},
      {0, 0, {}, {}},
      {1, 10, {1}, {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.domains) + " domains, " + std::to_string(c.collections));
    FakeAWS fake;
    OpenSearchWorld world;
    for (int i = 0; i < c.domains; ++i) world.domains.push_back(Domain("d" + std::to_string(i)));
    for (int i = 0; i < c.collections; ++i) world.collections.push_back("c" + std::to_string(i));
    world.Serve(fake);
    auto client = fake.Client();
    auto r = Fetch(client, "opensearch", {"eu-west-1"}, {"123"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Sizes(world.describe_batches), c.want_domain_batches);
    EXPECT_EQ(Sizes(world.collection_batches), c.want_collection_batches);
    EXPECT_EQ(r->Resources->size(), static_cast<size_t>(c.domains + c.collections));
    EXPECT_THAT(*r->Warnings, IsEmpty());
    // Batches keep list order: every batch is a run of consecutive names.
    for (const auto& b : world.describe_batches) {
      // Takes the number out of the name, so "d10" gives 10, and the loop below expects d10, d11
      // and so on.
      int first = std::stoi(b.front().substr(1));
      for (size_t k = 0; k < b.size(); ++k) EXPECT_EQ(b[k], "d" + std::to_string(first + k));
      // Batches of five must start at 0, 5 or 10, which together with the sizes shows that no name
      // is skipped or sent twice.
      EXPECT_EQ(first % 5, 0);
    }
  }
}

// Versions up to 7.10.0 are reported, with parts compared as numbers: 7.9 is below 7.10, while
// 7.11 and 7.10.1 are above it. The pre-release 7.1-beta is dropped despite its lower number. A
// missing version and text outside the accepted form, such as "v7.11" or "7.11 " with its trailing
// space, are reported, so the filter hides only what it can read and reject.
TEST(OpenSearchFetcher, VersionFilter) {
  struct Case {
    std::optional<std::string> version;
    bool reported;
  };
  const Case cases[] = {
      {"7.10", true},
      {"7.10.0", true},
      {"7.9", true},
      {"6.8", true},
      {"1.5", true},
      {"7.11", false},
      {"8.0", false},
      {"7.10.1", false},
      {"7.1-beta", false},
      {"7", true},
      {"7.x", true},
      {"7.10.0.1", true},
      {"OpenSearch_2.11", true},
      {std::nullopt, true},
      {"", true},
      {"10.1", false},
      {"v7.11", true},
      {"7.11 ", true},
      {"99999999999999999999.1", true},
  };
  FakeAWS fake;
  OpenSearchWorld world;
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The name carries the row number, so an unexpected id in a failure points straight at its row
    // in the table.
    std::string name = "d" + std::to_string(i);
    world.domains.push_back(Domain(name, cases[i].version));
    if (cases[i].reported) want.push_back("id-" + name);
  }
  world.Serve(fake);
  auto client = fake.Client();
  auto r = Fetch(client, "opensearch");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(IdsOf(*r), UnorderedElementsAreArray(want));
  EXPECT_THAT(*r->Warnings, IsEmpty());
  for (const auto& res : *r->Resources) {
    // Row 0 is version "7.10", used to check that the version reaches the JSON as it was given.
    if (res.ID == "id-d0") {
      EXPECT_NE(
          models::ToJson(res).find(R"("openSearchInfo":{"serverless":false,"esVersion":"7.10"})"),
          std::string::npos);
    }
  }
}

// The order of choice is the single endpoint, then the "vpc" entry, then another entry, then an
// empty string. The second row has a key "a" that sorts before "vpc" in the map, so taking simply
// the first entry would fail. The last row shows that an endpoint that is present but empty still
// wins over the map.
TEST(OpenSearchFetcher, EndpointChoice) {
  struct Case {
    std::optional<std::string> endpoint;
    std::map<std::string, std::string> endpoints;
    std::string want;
  };
  const Case cases[] = {
      {"public", {{"vpc", "private"}}, "public"},
      {std::nullopt, {{"vpc", "private"}, {"a", "other"}}, "private"},
      {std::nullopt, {{"other", "x"}}, "x"},
      {std::nullopt, {}, ""},
      {"", {{"vpc", "private"}}, ""},
  };
  for (const auto& c : cases) {
    FakeAWS fake;
    OpenSearchWorld world;
    auto d = Domain("d");
    d.Endpoint = c.endpoint;
    d.Endpoints = c.endpoints;
    world.domains.push_back(d);
    world.Serve(fake);
    auto client = fake.Client();
    auto r = Fetch(client, "opensearch");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Resources->size(), 1u);
    EXPECT_EQ(r->Resources->front().Endpoint, c.want);
  }
}

TEST(OpenSearchFetcher, CollectionsAreServerlessWithoutVersion) {
  FakeAWS fake;
  OpenSearchWorld world;
  world.collections = {"logs"};
  world.Serve(fake);
  auto client = fake.Client();
  auto r = Fetch(client, "opensearch", {"eu-west-1"}, {"123"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Resources->size(), 1u);
  // Collections are marked serverless and carry no esVersion key, in contrast to domains.
  EXPECT_EQ(
      models::ToJson(r->Resources->front()),
      R"({"id":"id-logs","name":"logs","endpoint":"https://logs","arn":"arn-logs","regionId":"eu-west-1","accountId":"123","athenaInfo":{"catalog":"","database":"","workgroup":""},"redshiftInfo":{"database":"","dbUser":"","serverless":false},"openSearchInfo":{"serverless":true},"cloudwatchInfo":{"isMonitoring":false}})");
  // The order is fixed even though no domain exists: the domain client is built first, then the
  // one for collections, each once for the pair.
  EXPECT_THAT(fake.builds(), ElementsAre("elastic eu-west-1/123", "aoss eu-west-1/123"));
}

// Separates two scopes of failure: a denied listing empties the whole region and account, while a
// denied batch costs only the names in it.
TEST(OpenSearchFetcher, Failures) {
  // A failed listing of either kind reports nothing for the pair.
  for (bool fail_domains : {true, false}) {
    FakeAWS fake;
    OpenSearchWorld world;
    world.domains = {Domain("d1")};
    world.collections = {"c1"};
    world.Serve(fake);
    if (fail_domains) {
      // Replaces the function that Serve has just installed, so it has to come after that call.
      // The other kind keeps its working listing.
      fake.es->list = [](const base::Context&, const paws::elasticsearch::ListDomainNamesInput&)
          -> base::Result<paws::elasticsearch::ListDomainNamesOutput> {
        return base::Fail(Denied("ListDomainNames"));
      };
    } else {
      fake.aoss->list = [](const base::Context&,
                           const paws::opensearchserverless::ListCollectionsInput&)
          -> base::Result<paws::opensearchserverless::ListCollectionsOutput> {
        return base::Fail(Denied("ListCollections"));
      };
    }
    auto client = fake.Client();
    auto r = Fetch(client, "opensearch");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(*r->Resources, IsEmpty());
    EXPECT_THAT(
        *r->Warnings,
        ElementsAre(Denied(fail_domains ? "ListDomainNames" : "ListCollections").Message()));
    // Describing starts only after both listings have succeeded. With the collection listing
    // denied, d1 was listed but is never described.
    EXPECT_TRUE(world.describe_batches.empty());
  }

  // A failed batch loses its own names only.
  FakeAWS fake;
  OpenSearchWorld world;
  for (int i = 0; i < 7; ++i) world.domains.push_back(Domain("d" + std::to_string(i)));
  world.collections = {"c0", "c1", "c2", "c3", "c4", "c5"};
  // The batches are d0 to d4, d5 and d6, c0 to c4, and c5 alone. Failing those that start with d5
  // and c0 leaves d0 to d4 and c5, with one warning for each failed batch.
  world.failing_batches = {"d5", "c0"};
  world.Serve(fake);
  auto client = fake.Client();
  auto r = Fetch(client, "opensearch");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(IdsOf(*r),
              UnorderedElementsAre("id-d0", "id-d1", "id-d2", "id-d3", "id-d4", "id-c5"));
  EXPECT_THAT(*r->Warnings,
              UnorderedElementsAre(Denied("Describe").Message(), Denied("BatchGet").Message()));
}

// --- Athena ----------------------------------------------------------------

struct AthenaWorld {
  // Catalog name -> databases; pages of two catalogs.
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> catalogs;
  // An absent value stands for a workgroup without a name, which the fetcher has to skip.
  std::vector<std::optional<std::string>> workgroups;
  // Catalogs whose database listing is denied on the first page, before anything is delivered.
  std::set<std::string> failing_catalogs;
  bool fail_workgroups = false;

  // Installs all three listings with pointers to this object, which must outlive the fetch. Tokens
  // are plain decimal indexes here, without the unit prefix used in the accounts fake.
  void Serve(FakeAWS& fake) {
    fake.athena->catalogs = [this](const base::Context&,
                                   const paws::athena::ListDataCatalogsInput& in) {
      EXPECT_FALSE(in.MaxResults || in.WorkGroup);
      size_t start = in.NextToken ? std::stoul(*in.NextToken) : 0;
      paws::athena::ListDataCatalogsOutput out;
      // Three catalogs come as two pages: indexes 0 and 1 with the token "2", then index 2 without
      // a token.
      for (size_t i = start; i < catalogs.size() && i < start + 2; ++i) {
        out.DataCatalogsSummary.push_back({.CatalogName = catalogs[i].first});
      }
      if (start + 2 < catalogs.size()) out.NextToken = std::to_string(start + 2);
      return out;
    };
    fake.athena->databases = [this](const base::Context&,
                                    const paws::athena::ListDatabasesInput& in)
        -> base::Result<paws::athena::ListDatabasesOutput> {
      if (failing_catalogs.contains(in.CatalogName)) return base::Fail(Denied("ListDatabases"));
      // One database per page, to exercise paging.
      for (const auto& [name, dbs] : catalogs) {
        // A catalog without a name never equals the requested one, so it is passed over and cannot
        // be answered by accident.
        if (name != in.CatalogName) continue;
        size_t i = in.NextToken ? std::stoul(*in.NextToken) : 0;
        paws::athena::ListDatabasesOutput out;
        if (i < dbs.size()) out.DatabaseList.push_back({.Name = dbs[i]});
        // Each page ends with a database without a name, even for a catalog with none at all. The
        // expected results contain no empty database, which proves that such entries are skipped.
        out.DatabaseList.push_back({.Name = std::nullopt});
        if (i + 1 < dbs.size()) out.NextToken = std::to_string(i + 1);
        return out;
      }
      // Reached only when a name is asked for that is not in the table. It would show up as a
      // warning, so querying a nameless catalog does not go unnoticed.
      return base::Fail(base::Error::New("unknown catalog"));
    };
    fake.athena->workgroups = [this](const base::Context&, const paws::athena::ListWorkGroupsInput&)
        -> base::Result<paws::athena::ListWorkGroupsOutput> {
      if (fail_workgroups) return base::Fail(Denied("ListWorkGroups"));
      paws::athena::ListWorkGroupsOutput out;
      for (const auto& w : workgroups) out.WorkGroups.push_back({.Name = w});
      return out;
    };
  }
};

// Writes each resource as catalog.database@workgroup, for example "c1.a@W1", so one list shows
// both the combinations and their order.
std::vector<std::string> AthenaTriples(const models::ResourcesResponse& r) {
  std::vector<std::string> out;
  for (const auto& res : *r.Resources) {
    out.push_back(res.AthenaInfo.Catalog + "." + res.AthenaInfo.Database + "@" +
                  res.AthenaInfo.Workgroup);
  }
  return out;
}

// Four databases and two named workgroups give eight resources. The workgroup is the outer loop:
// all databases of W1 come before those of W2, in listing order, and the exact match makes that
// order part of the contract.
TEST(AthenaFetcher, CombinationsWorkgroupByWorkgroup) {
  FakeAWS fake;
  AthenaWorld world;
  world.catalogs = {{"c1", {"a", "b", "c"}}, {std::nullopt, {}}, {"c2", {"d"}}};
  world.workgroups = {"W1", std::nullopt, "W2"};
  world.Serve(fake);
  auto client = fake.Client();
  auto r = Fetch(client, "athena", {"eu-west-1"}, {"123"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(AthenaTriples(*r), ElementsAre("c1.a@W1", "c1.b@W1", "c1.c@W1", "c2.d@W1", "c1.a@W2",
                                             "c1.b@W2", "c1.c@W2", "c2.d@W2"));
  EXPECT_THAT(*r->Warnings, IsEmpty());
  // An Athena resource has no id, name or ARN of its own; only the athenaInfo block identifies it.
  EXPECT_EQ(
      models::ToJson(r->Resources->front()),
      R"({"id":"","endpoint":"","arn":"","regionId":"eu-west-1","accountId":"123","athenaInfo":{"catalog":"c1","database":"a","workgroup":"W1"},"redshiftInfo":{"database":"","dbUser":"","serverless":false},"openSearchInfo":{"serverless":false},"cloudwatchInfo":{"isMonitoring":false}})");
}

// A denied catalog loses only its own databases, and gives one warning however many workgroups
// there are, as the first row with W1 and W2 shows. An empty side of the product gives no
// resources and no warning, while denied workgroups leave nothing to combine and give one warning.
TEST(AthenaFetcher, Failures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> catalogs;
    std::vector<std::optional<std::string>> workgroups;
    std::set<std::string> failing_catalogs;
    bool fail_workgroups;
    std::vector<std::string> want;
    size_t want_warnings;
  };
  const Case cases[] = {
      {"database listing denied", {{"c1", {"a"}}}, {"W1", "W2"}, {"c1"}, false, {}, 1},
      {"one catalog of two denied",
       {{"c1", {"a"}}, {"c2", {"b"}}},
       {"W1"},
       {"c1"},
       false,
       {"c2.b@W1"},
       1},
      {"no workgroup", {{"c1", {"a"}}}, {}, {}, false, {}, 0},
      {"no database", {{"c1", {}}}, {"W1"}, {}, false, {}, 0},
      {"workgroups denied", {{"c1", {"a"}}}, {"W1"}, {}, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAWS fake;
    AthenaWorld world;
    world.catalogs = c.catalogs;
    world.workgroups = c.workgroups;
    world.failing_catalogs = c.failing_catalogs;
    world.fail_workgroups = c.fail_workgroups;
    world.Serve(fake);
    auto client = fake.Client();
    auto r = Fetch(client, "athena");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(AthenaTriples(*r), c.want);
    EXPECT_EQ(r->Warnings->size(), c.want_warnings);
  }

  // A failed catalog page reports nothing.
  FakeAWS fake;
  // The other two operations stay unset and would fail as unexpected calls, so the single warning
  // below shows that the fetcher stopped at the catalogs.
  fake.athena->catalogs = [](const base::Context&, const paws::athena::ListDataCatalogsInput&)
      -> base::Result<paws::athena::ListDataCatalogsOutput> {
    return base::Fail(Denied("ListDataCatalogs"));
  };
  auto client = fake.Client();
  auto r = Fetch(client, "athena");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r->Resources, IsEmpty());
  EXPECT_THAT(*r->Warnings, ElementsAre(Denied("ListDataCatalogs").Message()));
}

// --- Redshift --------------------------------------------------------------

TEST(RedshiftFetcher, ClustersThenServerlessWorkgroups) {
  // Both listings are read for one page only. The fakes return a marker and a token, and a second
  // call that passed them on would trip the expectations on the input.
  FakeAWS fake;
  fake.redshift->describe = [](const base::Context&,
                               const paws::redshift::DescribeClustersInput& in) {
    EXPECT_FALSE(in.ClusterIdentifier || in.MaxRecords || in.Marker);
    return paws::redshift::DescribeClustersOutput{
        .Clusters = {{.ClusterIdentifier = "c1", .DBName = "db", .MasterUsername = "admin"}},
        .Marker = "not followed"};
  };
  fake.redshift_serverless->list = [](const base::Context&,
                                      const paws::redshiftserverless::ListWorkgroupsInput& in) {
    EXPECT_FALSE(in.NextToken || in.MaxResults);
    return paws::redshiftserverless::ListWorkgroupsOutput{.Workgroups = {{.WorkgroupName = "wg"}},
                                                          .NextToken = "not followed"};
  };
  auto client = fake.Client();
  auto r = Fetch(client, "redshift", {"eu-west-1"}, {"123"});
  ASSERT_TRUE(r.has_value());
  // The order is fixed, clusters before serverless workgroups, so the two entries can be checked
  // by index.
  ASSERT_EQ(r->Resources->size(), 2u);
  EXPECT_EQ(
      models::ToJson(r->Resources->at(0)),
      R"({"id":"c1","endpoint":"","arn":"","regionId":"eu-west-1","accountId":"123","athenaInfo":{"catalog":"","database":"","workgroup":""},"redshiftInfo":{"database":"db","dbUser":"admin","serverless":false},"openSearchInfo":{"serverless":false},"cloudwatchInfo":{"isMonitoring":false}})");
  // The fake's workgroup carries nothing but a name. The database "dev" and the user text are
  // constants put in by the fetcher, and serverless is what marks the entry.
  EXPECT_EQ(
      models::ToJson(r->Resources->at(1)),
      R"({"id":"wg","endpoint":"","arn":"","regionId":"eu-west-1","accountId":"123","athenaInfo":{"catalog":"","database":"","workgroup":""},"redshiftInfo":{"database":"dev","dbUser":"[IAM-based database user]","serverless":true},"openSearchInfo":{"serverless":false},"cloudwatchInfo":{"isMonitoring":false}})");
  EXPECT_THAT(fake.builds(),
              ElementsAre("redshift eu-west-1/123", "redshiftServerless eu-west-1/123"));
}

// Runs once with the clusters denied and once with the workgroups denied. In the second run c1 has
// already been found, yet it is dropped, so a half-filled answer is never taken for the full set.
TEST(RedshiftFetcher, EitherListingDeniedReportsNothing) {
  for (bool fail_clusters : {true, false}) {
    FakeAWS fake;
    fake.redshift->describe = [&](const base::Context&,
                                  const paws::redshift::DescribeClustersInput&)
        -> base::Result<paws::redshift::DescribeClustersOutput> {
      if (fail_clusters) return base::Fail(Denied("DescribeClusters"));
      return paws::redshift::DescribeClustersOutput{.Clusters = {{.ClusterIdentifier = "c1"}}};
    };
    fake.redshift_serverless->list = [&](const base::Context&,
                                         const paws::redshiftserverless::ListWorkgroupsInput&)
        -> base::Result<paws::redshiftserverless::ListWorkgroupsOutput> {
      if (!fail_clusters) return base::Fail(Denied("ListWorkgroups"));
      return paws::redshiftserverless::ListWorkgroupsOutput{.Workgroups = {{.WorkgroupName = "w"}}};
    };
    auto client = fake.Client();
    auto r = Fetch(client, "redshift");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(*r->Resources, IsEmpty());
    EXPECT_THAT(
        *r->Warnings,
        ElementsAre(Denied(fail_clusters ? "DescribeClusters" : "ListWorkgroups").Message()));
    // A failed cluster listing stops before the serverless client is built.
    EXPECT_EQ(fake.builds().size(), fail_clusters ? 1u : 2u);
  }
}

// --- TwinMaker -------------------------------------------------------------

struct TwinMakerWorld {
  // Served one per page in this order, which is also the order of the reported entries.
  std::vector<paws::twinmaker::WorkspaceSummary> workspaces;
  // ARN -> pages of tags.
  std::map<std::string, std::vector<std::map<std::string, std::string>>> tags;
  // Holds ARNs, not workspace ids, because tags are requested by ARN.
  std::set<std::string> failing_tags;

  // The installed functions point into this object, so it must outlive the fetch. Both listings
  // use the page index as their token.
  void Serve(FakeAWS& fake) {
    fake.twinmaker->list = [this](const base::Context&,
                                  const paws::twinmaker::ListWorkspacesInput& in) {
      EXPECT_FALSE(in.MaxResults.has_value());
      // One workspace per page.
      size_t i = in.NextToken ? std::stoul(*in.NextToken) : 0;
      paws::twinmaker::ListWorkspacesOutput out;
      if (i < workspaces.size()) out.WorkspaceSummaries.push_back(workspaces[i]);
      if (i + 1 < workspaces.size()) out.NextToken = std::to_string(i + 1);
      return out;
    };
    fake.twinmaker->tags = [this](const base::Context&,
                                  const paws::twinmaker::ListTagsForResourceInput& in)
        -> base::Result<paws::twinmaker::ListTagsForResourceOutput> {
      if (failing_tags.contains(in.ResourceARN)) return base::Fail(Denied("ListTagsForResource"));
      // Indexing adds an empty entry for an ARN the test did not mention. Such a workspace answers
      // with no tags and no token, not with an error.
      const auto& pages = tags[in.ResourceARN];
      size_t i = in.NextToken ? std::stoul(*in.NextToken) : 0;
      paws::twinmaker::ListTagsForResourceOutput out;
      if (i < pages.size()) out.Tags = pages[i];
      if (i + 1 < pages.size()) out.NextToken = std::to_string(i + 1);
      return out;
    };
  }
};

// Each part can be absent, which is different from empty: an absent description makes the
// workspace incomplete, an empty one does not.
paws::twinmaker::WorkspaceSummary Ws(std::optional<std::string> id, std::optional<std::string> desc,
                                     std::optional<std::string> arn) {
  return {.WorkspaceId = id, .Description = desc, .Arn = arn};
}

// Writes an entry as id|description|role, so "w3|third|" is a workspace without a role. It also
// checks that the id in the twinMakerInfo block repeats the resource's own id.
std::vector<std::string> TwinMakerEntries(const models::ResourcesResponse& r) {
  std::vector<std::string> out;
  for (const auto& res : *r.Resources) {
    EXPECT_TRUE(res.TwinMakerInfo.has_value());
    EXPECT_EQ(res.ID, res.TwinMakerInfo->WorkspaceID);
    out.push_back(res.TwinMakerInfo->WorkspaceID + "|" + res.TwinMakerInfo->WorkspaceDescription +
                  "|" + res.TwinMakerInfo->DashboardRole);
  }
  return out;
}

// Covers how tags turn into entries. A workspace gives one entry per page of tags, so w5 with two
// pages appears twice, first without and then with its role. A page without the role tag still
// gives an entry with an empty role, as for w3.
TEST(TwinMakerFetcher, WorkspacesWithDashboardRoles) {
  FakeAWS fake;
  TwinMakerWorld world;
  // Two workspaces are incomplete: w2 has no description and the fourth has no id. Both are left
  // out, but a single warning covers them. The empty description of w5 counts as present.
  world.workspaces = {Ws("w1", "first", "arn1"), Ws("w2", std::nullopt, "arn2"),
                      Ws("w3", "third", "arn3"), Ws(std::nullopt, "x", "arn4"),
                      Ws("w5", "", "arn5")};
  world.tags["arn1"] = {{{"TwinMakerDashboardRole", "role1"}, {"other", "x"}}};
  world.tags["arn3"] = {{{"other", "x"}}};
  // Tags over two pages: one entry per page.
  world.tags["arn5"] = {{{"a", "b"}}, {{"TwinMakerDashboardRole", "role5"}}};
  world.Serve(fake);
  auto client = fake.Client();
  auto r = Fetch(client, "twinmaker", {"eu-west-1"}, {"123"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(TwinMakerEntries(*r),
              ElementsAre("w1|first|role1", "w3|third|", "w5||", "w5||role5"));
  EXPECT_THAT(*r->Warnings,
              ElementsAre("ListWorkspace warning: workspace id, description, or ARN missing"));
  EXPECT_EQ(
      models::ToJson(r->Resources->front()),
      R"({"id":"w1","endpoint":"","arn":"","regionId":"eu-west-1","accountId":"123","athenaInfo":{"catalog":"","database":"","workgroup":""},"redshiftInfo":{"database":"","dbUser":"","serverless":false},"twinMakerInfo":{"workspaceId":"w1","workspaceDescription":"first","dashboardRole":"role1"},"openSearchInfo":{"serverless":false},"cloudwatchInfo":{"isMonitoring":false}})");
}

// One failure drops the whole region and account, whether it comes from the tags or from a later
// page of workspaces.
TEST(TwinMakerFetcher, FailuresReportNothing) {
  {
    FakeAWS fake;
    TwinMakerWorld world;
    world.workspaces = {Ws("w1", "d", "arn1"), Ws("w2", "d", "arn2")};
    // The tags of w1 are answered before or without trouble, yet w1 is not reported either,
    // because w2 failed.
    world.failing_tags = {"arn2"};
    world.Serve(fake);
    auto client = fake.Client();
    auto r = Fetch(client, "twinmaker");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(*r->Resources, IsEmpty());
    EXPECT_THAT(*r->Warnings, ElementsAre(Denied("ListTagsForResource").Message()));
  }
  {
    FakeAWS fake;
    // The tags function is left unset. Had the fetcher asked for the tags of w1 before finishing
    // the listing, the warning would name an unexpected call instead of the denied second page.
    fake.twinmaker->list = [](const base::Context&, const paws::twinmaker::ListWorkspacesInput& in)
        -> base::Result<paws::twinmaker::ListWorkspacesOutput> {
      if (in.NextToken) return base::Fail(Denied("ListWorkspaces"));
      return paws::twinmaker::ListWorkspacesOutput{.WorkspaceSummaries = {Ws("w1", "d", "a")},
                                                   .NextToken = "t"};
    };
    auto client = fake.Client();
    auto r = Fetch(client, "twinmaker");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(*r->Resources, IsEmpty());
    EXPECT_THAT(*r->Warnings, ElementsAre(Denied("ListWorkspaces").Message()));
  }
}

}  // namespace
}  // namespace app::client::aws
