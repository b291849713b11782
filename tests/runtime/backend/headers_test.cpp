// The header accessors of the request records, for both conventions: the
// list-valued map of resource calls and the "http_"-keyed map of the others.
#include <gtest/gtest.h>

#include <type_traits>

#include "runtime/backend/call_resource.h"
#include "runtime/backend/check_health.h"
#include "runtime/backend/data.h"
#include "runtime/backend/stream_calls.h"

namespace runtime::backend {
namespace {

using platform::http::Header;

// The records share their accessors through a base and must stay aggregates:
// the conversion and the tests build them with designated initialisers.
static_assert(std::is_aggregate_v<CheckHealthRequest>);
static_assert(std::is_aggregate_v<QueryDataRequest>);
static_assert(std::is_aggregate_v<QueryChunkedDataRequest>);
static_assert(std::is_aggregate_v<RunStreamRequest>);

TEST(ResourceHeadersTest, CaseVariantsMergeUnderTheCanonicalName) {
  CallResourceRequest req;
  // The map tells the two spellings apart, so the record holds three entries. The view folds them
  // into two names, and "X-Token" ends up with one value from the first key and two from the
  // second, which makes three.
  req.Headers = {{"x-token", {"a"}}, {"X-Token", {"b", "c"}}, {"Accept", {"*/*"}}};
  const Header h = req.GetHTTPHeaders();
  EXPECT_EQ(h.size(), 2u);
  ASSERT_NE(h.Values("X-Token"), nullptr);
  EXPECT_EQ(h.Values("X-Token")->size(), 3u);
  EXPECT_EQ(req.GetHTTPHeader("x-TOKEN"), h.Get("X-Token"));
  EXPECT_EQ(req.GetHTTPHeader("Missing"), "");
  EXPECT_EQ(req.Headers.size(), 3u);  // the record itself is not changed
}

TEST(ResourceHeadersTest, SetStoresExactNameAndDeleteRemovesOneKey) {
  CallResourceRequest req;
  req.SetHTTPHeader("x-custom", "1");
  // A second set under the same spelling replaces the list. Had it appended, the map would hold
  // {"1", "2"} here.
  req.SetHTTPHeader("x-custom", "2");
  EXPECT_EQ(req.Headers, (HeaderListMap{{"x-custom", {"2"}}}));
  EXPECT_EQ(req.GetHTTPHeader("X-Custom"), "2");

  req.Headers = {{"X-A", {"1"}}, {"x-a", {"2"}}, {"B", {"3"}}};
  // "X-a" equals neither stored key exactly, so the match ignores case, yet only one of the two
  // matching entries goes. Which one is left open: the checks accept either survivor.
  req.DeleteHTTPHeader("X-a");
  EXPECT_EQ(req.Headers.size(), 2u);
  EXPECT_EQ(req.Headers.count("B"), 1u);
  EXPECT_EQ(req.GetHTTPHeader("x-a").empty(), false);  // one spelling survives
  req.DeleteHTTPHeader("nothing");
  EXPECT_EQ(req.Headers.size(), 2u);
}

TEST(ForwardedHeadersTest, GetHTTPHeaders) {
  struct Case {
    const char* name;
    ForwardedHeaderMap headers;
    Header::Map want;
  };
  const Case cases[] = {
      {"prefixed keys lose the prefix and are canonicalised",
       {{"http_x-trace-id", "t"}, {"http_Accept", "a"}},
       {{"X-Trace-Id", {"t"}}, {"Accept", {"a"}}}},
      {"unprefixed auth headers are kept",
       {{"cookie", "c=1"}, {"Authorization", "Bearer x"}, {"X-ID-TOKEN", "id"}},
       {{"Cookie", {"c=1"}}, {"Authorization", {"Bearer x"}}, {"X-Id-Token", {"id"}}}},
      {"other unprefixed keys are not headers", {{"x-other", "1"}, {"queryType", "q"}}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison covers names and values together, so a key wrongly let through fails the case
    // just as a lost one does.
    EXPECT_EQ(ForwardedHTTPHeaders(c.headers).entries(), c.want);
  }
}

TEST(ForwardedHeadersTest, SetGetDeleteOnEveryRecordKind) {
  CheckHealthRequest health;
  health.SetHTTPHeader("Authorization", "Bearer h");
  // The name is stored as given behind the prefix. Case is ignored on lookup and delete, not on
  // storing.
  EXPECT_EQ(health.Headers, (ForwardedHeaderMap{{"http_Authorization", "Bearer h"}}));
  EXPECT_EQ(health.GetHTTPHeader("authorization"), "Bearer h");
  health.SetHTTPHeader("Authorization", "Bearer 2");
  EXPECT_EQ(health.GetHTTPHeader("Authorization"), "Bearer 2");
  health.DeleteHTTPHeader("AUTHORIZATION");
  EXPECT_TRUE(health.Headers.empty());

  QueryDataRequest query;
  // "Cookie" and "http_Cookie" both count as the cookie header, while "other" has no prefix and is
  // no header. One delete therefore takes the map from three entries to two, and a cookie can
  // still be read.
  query.Headers = {{"Cookie", "a=1"}, {"http_Cookie", "b=2"}, {"other", "x"}};
  query.DeleteHTTPHeader("cookie");  // one of the two spellings goes
  EXPECT_EQ(query.Headers.size(), 2u);
  EXPECT_FALSE(query.GetHTTPHeader("Cookie").empty());

  RunStreamRequest stream;
  stream.SetHTTPHeader("x-a", "1");
  // The key keeps the lower case of the call. The canonical "X-A" appears only in the view built
  // by GetHTTPHeaders.
  EXPECT_EQ(stream.Headers.count("http_x-a"), 1u);
  EXPECT_EQ(stream.GetHTTPHeaders().Get("X-A"), "1");

  QueryChunkedDataRequest chunked{.Headers = {{"http_x-b", "2"}}};
  EXPECT_EQ(chunked.GetHTTPHeader("X-B"), "2");
  chunked.DeleteHTTPHeader("x-b");
  EXPECT_TRUE(chunked.Headers.empty());
}

}  // namespace
}  // namespace runtime::backend
