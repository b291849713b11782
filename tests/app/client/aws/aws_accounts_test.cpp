/*
 * Runs AccountsClient against an in-memory organisation and checks the accounts and warnings it
 * returns. Each test fills the fake's maps with account pages, child units and failures, calls
 * FetchAccounts with traversal off or on, then compares ids, warning texts or the recorded calls.
 * Listings can run on several tasks at once, so traversal results are compared without regard to
 * order, while the flat ones are expected in the order of the configured units. The last two tests
 * refuse task starts or cancel halfway, and also check that no task outlives the fetch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "app/client/aws/accounts_client.h"
#include "base/fiber.h"
#include "live_tasks.h"

namespace app::client::aws {
namespace {

namespace org = platform::aws::organizations;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

org::Account Acct(const std::string& id) {
  return org::Account{.Id = id,
                      .Arn = "arn:aws:organizations::111:account/o-x/" + id,
                      .Email = id + "@example.com",
                      .Name = "name-" + id,
                      .Status = "ACTIVE"};
}

// An organisation tree with paged listings. Pages are addressed by tokens
// "<unit>#<page>", so the test sees that each call passed the previous token.
class FakeOrganizations : public platform::aws::OrganizationsAPI {
 public:
  // The outer vector holds the pages of a unit, the inner one the accounts of a page. A unit with
  // an entry needs at least one page, because the first call indexes page 0. A unit without an
  // entry answers with no accounts and no error.
  std::map<std::string, std::vector<std::vector<org::Account>>> account_pages;
  // Holds direct children only; deeper levels need entries of their own. A unit without an entry
  // is a leaf.
  std::map<std::string, std::vector<std::string>> children;
  // (unit, page index) pairs whose account listing fails.
  std::set<std::pair<std::string, int>> failing_account_pages;
  // Units whose child listing fails on every page, the first included, as the check does not look
  // at the token.
  std::set<std::string> failing_children;
  // Runs before an account listing answers (e.g. to cancel the request).
  std::function<void(const std::string& unit)> on_list_accounts;

  // Records the call first, then runs the hook, then decides between failure and a page, so calls
  // that fail are in the log too.
  base::Result<org::ListAccountsForParentOutput> ListAccountsForParent(
      const base::Context&, const org::ListAccountsForParentInput& in) override {
    Record("accounts:" + in.ParentId + "@" + in.NextToken.value_or(""));
    // The client is expected to leave the page size to the service.
    EXPECT_FALSE(in.MaxResults.has_value());
    // Runs on the task that makes the call. The fake ignores its context, so a listing that
    // cancels the request here still gets its normal answer, and it is up to the client to notice
    // the cancellation.
    if (on_list_accounts) on_list_accounts(in.ParentId);
    int page = PageOf(in.ParentId, in.NextToken);
    if (failing_account_pages.contains({in.ParentId, page})) {
      return base::Fail(
          base::Error::New("operation error Organizations: ListAccountsForParent, "
                           "denied " +
                           in.ParentId));
    }
    org::ListAccountsForParentOutput out;
    auto it = account_pages.find(in.ParentId);
    if (it == account_pages.end()) return out;
    out.Accounts = it->second[page];
    // A token is given only while a further page exists. With three pages, page 0 names "#1", page
    // 1 names "#2" and page 2 ends the listing.
    if (page + 1 < static_cast<int>(it->second.size())) {
      out.NextToken = in.ParentId + "#" + std::to_string(page + 1);
    }
    return out;
  }

  base::Result<org::ListOrganizationalUnitsForParentOutput> ListOrganizationalUnitsForParent(
      const base::Context&, const org::ListOrganizationalUnitsForParentInput& in) override {
    Record("units:" + in.ParentId + "@" + in.NextToken.value_or(""));
    if (failing_children.contains(in.ParentId)) {
      return base::Fail(base::Error::New("children of " + in.ParentId + " denied"));
    }
    // Two children per page, to exercise paging.
    org::ListOrganizationalUnitsForParentOutput out;
    // Gives the reference below an object to bind to when the unit has no children, without
    // copying the list in the other case.
    static const std::vector<std::string> kNone;
    auto found = children.find(in.ParentId);
    const auto& all = found == children.end() ? kNone : found->second;
    // The number after '#' is an index into the children here, not a page number: "ou-a#2" resumes
    // at the third child.
    size_t start = in.NextToken ? std::stoul(in.NextToken->substr(in.NextToken->find('#') + 1)) : 0;
    for (size_t i = start; i < all.size() && i < start + 2; ++i) {
      out.OrganizationalUnits.push_back({.Id = all[i]});
    }
    // With three children the first answer holds indexes 0 and 1 and the token "#2"; the second
    // holds index 2 and no token, since 2 + 2 is not below 3.
    if (start + 2 < all.size()) out.NextToken = in.ParentId + "#" + std::to_string(start + 2);
    return out;
  }

  // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // "ou-a#2" gives 2, and no token gives the first page. The unit in the token is not compared
  // here; the log keeps the whole token for that.
  static int PageOf(const std::string&, const std::optional<std::string>& token) {
    if (!token) return 0;
    return std::stoi(token->substr(token->find('#') + 1));
  }
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_ alone. The maps and the hook are read without it, so a test sets them before it
  // starts a fetch.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Keeps the order of the response. It dereferences the optional list, so call it only on a
// successful answer that has one.
std::vector<std::string> Ids(const models::AccountsResponse& r) {
  std::vector<std::string> ids;
  for (const auto& a : *r.Accounts) ids.push_back(a.ID);
  return ids;
}

// With no unit configured both modes must answer with lists that are present but empty, which
// differs from absent lists. The call log is checked after the loop and so covers both modes.
TEST(AccountsClient, NoUnitsGivesEmptyListsWithoutCalls) {
  auto fake = std::make_shared<FakeOrganizations>();
  AccountsClient client({}, fake);
  for (bool traversal : {false, true}) {
    auto r = client.FetchAccounts(base::Context::Background(), traversal);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->Accounts.has_value());
    ASSERT_TRUE(r->Warnings.has_value());
    EXPECT_TRUE(r->Accounts->empty());
    EXPECT_TRUE(r->Warnings->empty());
  }
  EXPECT_TRUE(fake->calls().empty());
}

TEST(AccountsClient, PagesKeepAwsOrderAndConvertFields) {
  auto fake = std::make_shared<FakeOrganizations>();
  std::vector<std::vector<org::Account>> pages(3);
  std::vector<std::string> want;
  for (int i = 0; i < 25; ++i) {
    // The literal is too large for a 32-bit int, so the sum is formed in a wider type and every id
    // has twelve digits.
    std::string id = std::to_string(100000000000 + i);
    // Splits the 25 accounts into pages of 10, 10 and 5: i = 9 is the last on page 0, i = 19 the
    // last on page 1.
    pages[i < 10 ? 0 : (i < 20 ? 1 : 2)].push_back(Acct(id));
    want.push_back(id);
  }
  fake->account_pages["ou-a"] = pages;
  AccountsClient client({"ou-a"}, fake);
  auto r = client.FetchAccounts(base::Context::Background(), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Ids(*r), want);
  EXPECT_TRUE(r->Warnings->empty());
  // Three pages take exactly three calls, and each call after the first carries the token of the
  // answer before it.
  EXPECT_THAT(fake->calls(),
              ElementsAre("accounts:ou-a@", "accounts:ou-a@ou-a#1", "accounts:ou-a@ou-a#2"));
  const auto& first = r->Accounts->front();
  EXPECT_EQ(first.ARN, "arn:aws:organizations::111:account/o-x/100000000000");
  EXPECT_EQ(first.Email, "100000000000@example.com");
  EXPECT_EQ(first.Name, "name-100000000000");
  EXPECT_EQ(first.Status, "ACTIVE");
  EXPECT_FALSE(first.IsMonitoring);
}

TEST(AccountsClient, FailedListingsBecomeWarnings) {
  auto fake = std::make_shared<FakeOrganizations>();
  fake->account_pages["ou-a"] = {{Acct("1")}, {Acct("2")}};
  fake->account_pages["ou-b"] = {{Acct("3"), Acct("4")}};
  // Page indexes count from 0, so this fails the second page of ou-a, after account 1 has already
  // been delivered.
  fake->failing_account_pages = {{"ou-a", 1}};
  AccountsClient client({"ou-a", "ou-b"}, fake);
  auto r = client.FetchAccounts(base::Context::Background(), false);
  ASSERT_TRUE(r.has_value());
  // Nothing of the unit whose second page failed: a partial list would pass
  // for the whole unit.
  EXPECT_THAT(Ids(*r), ElementsAre("3", "4"));
  EXPECT_THAT(*r->Warnings,
              ElementsAre("operation error Organizations: ListAccountsForParent, denied ou-a"));
}

// The same client is used flat and then deep on one tree. Account 3 sits two levels below ou-a and
// proves the recursion; account 5 belongs to the third child, which is on the second page of
// children, and proves that child listings are paged to the end.
TEST(AccountsClient, TraversalReachesEveryLevel) {
  auto fake = std::make_shared<FakeOrganizations>();
  fake->account_pages = {{"ou-a", {{Acct("1")}}},
                         {"ou-b", {{Acct("2")}}},
                         {"ou-c", {{Acct("3")}}},
                         {"ou-d", {{Acct("4")}}},
                         {"ou-e", {{Acct("5")}}}};
  // a -> b -> c, and a has three children over two pages: b, d, e.
  fake->children = {{"ou-a", {"ou-b", "ou-d", "ou-e"}}, {"ou-b", {"ou-c"}}};

  AccountsClient client({"ou-a"}, fake);
  auto flat = client.FetchAccounts(base::Context::Background(), false);
  ASSERT_TRUE(flat.has_value());
  EXPECT_THAT(Ids(*flat), ElementsAre("1"));

  auto deep = client.FetchAccounts(base::Context::Background(), true);
  ASSERT_TRUE(deep.has_value());
  EXPECT_THAT(Ids(*deep), UnorderedElementsAre("1", "2", "3", "4", "5"));
  EXPECT_TRUE(deep->Warnings->empty());
}

// Unit ou-b is both configured and a child of ou-a, so account 2 is found by two routes. The
// client does not remove duplicates, and the expected ids pin that down.
TEST(AccountsClient, TraversalListsAnAccountOncePerWayItIsReached) {
  auto fake = std::make_shared<FakeOrganizations>();
  fake->account_pages = {{"ou-a", {{Acct("1")}}}, {"ou-b", {{Acct("2")}}}};
  fake->children = {{"ou-a", {"ou-b"}}};
  AccountsClient client({"ou-a", "ou-b"}, fake);
  auto r = client.FetchAccounts(base::Context::Background(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(Ids(*r), UnorderedElementsAre("1", "2", "2"));

  // A unit configured twice is listed twice as well.
  AccountsClient twice({"ou-b", "ou-b"}, fake);
  auto t = twice.FetchAccounts(base::Context::Background(), false);
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(Ids(*t), ElementsAre("2", "2"));
}

// Only the child listing of ou-b fails. Its account listing is a separate call, so account 2 is
// still reported; just the levels below ou-b are lost.
TEST(AccountsClient, FailedChildListingKeepsTheUnitsOwnAccounts) {
  auto fake = std::make_shared<FakeOrganizations>();
  fake->account_pages = {{"ou-a", {{Acct("1")}}}, {"ou-b", {{Acct("2")}}}};
  fake->children = {{"ou-a", {"ou-b"}}, {"ou-b", {"ou-c"}}};
  fake->failing_children = {"ou-b"};
  AccountsClient client({"ou-a"}, fake);
  auto r = client.FetchAccounts(base::Context::Background(), true);
  ASSERT_TRUE(r.has_value());
  // The warning of the lower level travels up with its accounts.
  EXPECT_THAT(Ids(*r), UnorderedElementsAre("1", "2"));
  EXPECT_THAT(*r->Warnings, ElementsAre("children of ou-b denied"));
}

TEST(AccountsClient, AListerThatCannotStartIsOneWarningAndTheRestIsAnswered) {
  // The caller starts two collectors, then the direct task of each unit,
  // then the child-units task of each. One refused start (no stack or worker
  // to be had) is one warning in the form of the listing it would have made.
  struct Case {
    const char* name;
    // For two units the caller's starts are: 1 and 2 the collectors, 3 and 4 the direct tasks of
    // ou-a and ou-b, 5 and 6 their child-units tasks. Refusing 4 loses account 3 alone, and
    // refusing 5 loses account 2, which is reached through ou-a1.
    int nth;  // the nth start made by the caller, counting from 1
    std::vector<std::string> want_accounts;
    std::string want_warning;
  };
  const std::string cause = ", cannot start a task: cannot map a fiber stack";
  const Case cases[] = {
      {"accounts of ou-b",
       4,
       {"1", "2", "4"},
       "operation error Organizations: ListAccountsForParent" + cause},
      {"children of ou-a",
       5,
       {"1", "3", "4"},
       "operation error Organizations: ListOrganizationalUnitsForParent" + cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeOrganizations>();
    fake->account_pages = {{"ou-a", {{Acct("1")}}},
                           {"ou-a1", {{Acct("2")}}},
                           {"ou-b", {{Acct("3")}}},
                           {"ou-b1", {{Acct("4")}}}};
    fake->children = {{"ou-a", {"ou-a1"}}, {"ou-b", {"ou-b1"}}};
    AccountsClient client({"ou-a", "ou-b"}, fake);
    std::atomic<int> starts{0};
    // The fiber test comes first, so starts made by running tasks neither count nor get refused.
    // Comparing for equality refuses exactly one start.
    base::internal::RefuseTaskStartsForTesting(
        [&] { return !base::OnFiber() && ++starts == c.nth; });
    auto r = client.FetchAccounts(base::Context::Background(), true);
    // The hook refers to locals of this iteration, so it is removed before they go away, and
    // before the first ASSERT, which could leave the test early.
    base::internal::RefuseTaskStartsForTesting(nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::vector<std::string> ids = Ids(*r);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, c.want_accounts);
    ASSERT_EQ(r->Warnings->size(), 1u);
    EXPECT_TRUE(r->Warnings->front().starts_with(c.want_warning)) << r->Warnings->front();
  }
  EXPECT_EQ(testing_support::LiveTasks(), 0);
}

// Builds eight units with a child each and 50 accounts per unit, 800 accounts in all, so plenty of
// results are in flight at the cancel. The fetch must fail as a whole rather than return a partial
// list.
TEST(AccountsClient, CancelDuringHandOffFailsAndLeavesNoTaskRunning) {
  auto fake = std::make_shared<FakeOrganizations>();
  std::vector<std::string> units;
  for (int u = 0; u < 8; ++u) {
    std::string id = "ou-" + std::to_string(u);
    units.push_back(id);
    std::vector<org::Account> accounts;
    for (int i = 0; i < 50; ++i) accounts.push_back(Acct(id + "-" + std::to_string(i)));
    fake->account_pages[id] = {accounts};
    fake->children[id] = {id + "x"};
    fake->account_pages[id + "x"] = {accounts};
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The hook holds its own copy of the cancel function. Unit ou-5x is not configured, only a child
  // of ou-5, so the cancel comes from a listing that traversal has started.
  fake->on_list_accounts = [&, cancel = cancel](const std::string& unit) {
    if (unit == "ou-5x") cancel();
  };
  AccountsClient client(units, fake);
  auto r = client.FetchAccounts(ctx, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();
  EXPECT_EQ(testing_support::LiveTasks(), 0);
}

}  // namespace
}  // namespace app::client::aws
