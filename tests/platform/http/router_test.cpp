/*
 * Checks how the router picks a handler from path, query and method, and what it answers when none
 * fits. An unclean path is redirected before any route is tried. Otherwise routes are tried in the
 * order they were added, and the first that fits in full runs with its variables in the request. A
 * route that fails by its method alone leads to 405, and no fitting path and query to 404.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/response_recorder.h"

namespace platform::http {
namespace {

using Vars = std::map<std::string, std::string>;
using Entries = Header::Map;

// The app's route table with stand-in handlers that record which route ran and
// with which variables.
class AppRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto add = [&](RouteSpec spec, std::string name) {
      // Handle returns an error that is true on failure, so false means the route was added. The
      // handler outlives this call, so it holds its own copy of name, and it reaches the fixture's
      // members through this.
      ASSERT_FALSE(router_.Handle(std::move(spec), [this, name](ResponseWriter& w, Request& r) {
        served_ = name;
        vars_ = r.vars;
        w.header().Set("Content-Type", "application/json");
        (void)w.Write("{}");
      }));
    };
    add({"/accounts", {"GET"}, {}}, "accounts");
    add({"/config", {"GET"}, {}}, "config");
    // The third part lists query pairs that must hold, with the key first and then a template for
    // its value. A request without the key does not fit.
    add({"/regions", {"GET"}, {{"service", "{service:[a-z]+}"}}}, "regions");
    add({"/services", {"GET"}, {}}, "services");
    // The regions pattern needs at least one character, while accounts may be empty. Even so, the
    // accounts key itself must be in the query: accounts= fits, leaving it out does not.
    add({"/services/{service:[a-z]+}/resources",
         {"GET"},
         {{"regions", "{regions:[a-z0-9,\\-,\\,]+}"}, {"accounts", "{accounts:[0-9,\\,]*}"}}},
        "resources");
  }

  // Clears what the last request recorded, so that nullopt in served_ afterwards proves that no
  // handler ran for this one.
  ResponseRecorder Serve(std::string_view method, std::string_view target) {
    served_.reset();
    vars_.clear();
    ResponseRecorder w;
    auto r = NewRequest(base::Context::Background(), method, target);
    EXPECT_TRUE(r.has_value()) << target;
    if (r) router_.ServeHTTP(w, *r);
    return w;
  }

  Router router_;
  std::optional<std::string> served_;
  Vars vars_;
};

// Variables from the path and from the query end up in one map. Both are decoded before matching,
// so prom%65theus fits [a-z]+ and is stored as prometheus. Query keys are decoded as well, as
// servic%65 shows.
TEST_F(AppRoutesTest, Matches) {
  struct Case {
    const char* target;
    const char* route;
    Vars vars;
  } cases[] = {
      {"/accounts", "accounts", {}},
      {"/accounts?x=1", "accounts", {}},
      {"/config", "config", {}},
      {"/services", "services", {}},
      {"/regions?service=prometheus", "regions", {{"service", "prometheus"}}},
      {"/regions?a=1;service=xray", "regions", {{"service", "xray"}}},
      {"/regions?servic%65=athena", "regions", {{"service", "athena"}}},
      // A pair that does not decode is skipped, so the next one counts.
      {"/regions?service=%zz&service=xray", "regions", {{"service", "xray"}}},
      {"/services/prometheus/resources?regions=eu-west-1&accounts=",
       "resources",
       {{"service", "prometheus"}, {"regions", "eu-west-1"}, {"accounts", ""}}},
      {"/services/prom%65theus/resources?regions=eu-west-1&accounts=",
       "resources",
       {{"service", "prometheus"}, {"regions", "eu-west-1"}, {"accounts", ""}}},
      {"/services/athena/resources?accounts=1,,2&regions=eu-west-1,,us-east-2",
       "resources",
       {{"service", "athena"}, {"regions", "eu-west-1,,us-east-2"}, {"accounts", "1,,2"}}},
      {"/services/xray/resources?regions=,&accounts=123",
       "resources",
       {{"service", "xray"}, {"regions", ","}, {"accounts", "123"}}},
      {"/services/xray/resources?regions=eu-west-1,eu-west-1&accounts=",
       "resources",
       {{"service", "xray"}, {"regions", "eu-west-1,eu-west-1"}, {"accounts", ""}}},
      // Only the first value of a key is seen.
      {"/services/xray/resources?regions=eu-west-1&regions=us-east-2&accounts=",
       "resources",
       {{"service", "xray"}, {"regions", "eu-west-1"}, {"accounts", ""}}},
      // Query values are decoded before they are matched.
      {"/services/xray/resources?regions=eu-west-1%2Cus-east-2&accounts=1%2C2",
       "resources",
       {{"service", "xray"}, {"regions", "eu-west-1,us-east-2"}, {"accounts", "1,2"}}},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve("GET", c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(served_, std::optional<std::string>(c.route)) << c.target;
    EXPECT_EQ(vars_, c.vars) << c.target;
  }
}

// Patterns must cover the whole value: accounts=12a starts with a digit but fails at the a. Case
// and a closing slash count in paths, so /ACCOUNTS and /accounts/ are other paths than /accounts.
TEST_F(AppRoutesTest, NotFound) {
  const char* cases[] = {
      "/",
      "/nothing",
      "/accounts/",
      "/ACCOUNTS",
      "/regions",
      "/regions?service=Prometheus",
      "/regions?service=",
      "/regions?service",
      "/regions?service=%zz",
      "/regions?Service=xray",
      "/services/",
      "/services/prometheus/resources",
      "/services/prometheus/resources?regions=eu-west-1",
      "/services/prometheus/resources?accounts=",
      "/services/prometheus/resources?regions=&accounts=",
      "/services/prometheus/resources?regions=EU-WEST-1&accounts=",
      "/services/prometheus/resources?regions=eu_west_1&accounts=",
      "/services/prometheus/resources?regions=eu-west-1&accounts=12a",
      "/services/Prometheus/resources?regions=eu-west-1&accounts=",
      "/services/prom1/resources?regions=eu-west-1&accounts=",
      // An escaped slash is a slash once decoded, so it splits the segment.
      "/services/prom%2Ftheus/resources?regions=eu-west-1&accounts=",
  };
  for (const char* target : cases) {
    ResponseRecorder w = Serve("GET", target);
    // The status alone would not show that a handler ran before the answer was written.
    EXPECT_EQ(served_, std::nullopt) << target;
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
    EXPECT_EQ(w.result_header().entries(), (Entries{{"Content-Type", {"text/plain; charset=utf-8"}},
                                                    {"X-Content-Type-Options", {"nosniff"}}}))
        << target;
  }
}

// Methods are compared exactly: get is not GET, and a GET route does not answer HEAD.
TEST_F(AppRoutesTest, MethodNotAllowed) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"POST", "/accounts", 405},
      {"get", "/accounts", 405},
      {"HEAD", "/services", 405},
      {"DELETE", "/regions?service=xray", 405},
      {"PUT", "/services/xray/resources?regions=eu-west-1&accounts=", 405},
      // The query pairs did not hold, so it is not only the method that failed.
      {"POST", "/regions", 404},
      {"POST", "/services/xray/resources?regions=eu-west-1", 404},
      {"POST", "/nothing", 404},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve(c.method, c.target);
    EXPECT_EQ(served_, std::nullopt);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(w.body, "") << c.target;
      // Unlike the 404, a 405 has neither body nor headers, so it does not name the methods that
      // would work.
      EXPECT_EQ(w.result_header().size(), 0u) << c.target;
    }
  }
}

// The path is cleaned after decoding, so %2e%2e climbs like two dots, yet the Location is escaped
// again and keeps %20. The query is carried over untouched, even with a bad escape. No route has
// to fit: /a//b%20c is redirected too.
TEST_F(AppRoutesTest, UncleanPathsRedirect) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/x/../accounts", "/accounts"},
      {"/accounts/.", "/accounts"},
      {"/accounts/./", "/accounts/"},
      {"/./accounts?a=b", "/accounts?a=b"},
      {"/../accounts", "/accounts"},
      {"/accounts//", "/accounts/"},
      {"/services//prometheus/resources?regions=eu-west-1&accounts=",
       "/services/prometheus/resources?regions=eu-west-1&accounts="},
      {"/x/%2e%2e/accounts", "/accounts"},
      {"/a//b%20c?q=%zz", "/a/b%20c?q=%zz"},
      {"", "/"},
      {"accounts", "/accounts"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve("GET", c.target);
    EXPECT_EQ(served_, std::nullopt) << c.target;
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
    EXPECT_EQ(w.result_header().entries(), (Entries{{"Location", {c.location}}})) << c.target;
  }
  // Redirects are given whatever the method.
  EXPECT_EQ(Serve("POST", "/x/../accounts").status, 301);
}

// Repeated slashes and single dots vanish, and two dots remove the segment before them, or nothing
// at the root. In /../../a/../../b the first two have nothing to remove, the third removes a, the
// fourth again nothing, which leaves /b. A closing slash stays, so /a/b/../ gives /a/ but /a/b/..
// gives /a. Three dots are an ordinary name.
TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a/../../b", "/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/", "/a/..b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Refused are braces that do not pair up, an empty name, an empty pattern, a pattern that is no
// valid expression, and a name used twice.
TEST(RouterTest, RegistrationErrors) {
  const char* bad[] = {
      "/a/{b", "/a/b}", "/a/{b}}", "/{:[a-z]+}", "/{b:}", "/{b:[a-z}", "/{b:(}", "/{b}/{b}",
  };
  for (const char* tmpl : bad) {
    // A new router for each template, so that no result depends on an earlier registration.
    Router router;
    EXPECT_TRUE(router.Handle({tmpl, {"GET"}, {}}, [](ResponseWriter&, Request&) {})) << tmpl;
  }
  Router router;
  EXPECT_TRUE(router.Handle({"/a", {"GET"}, {{"q", "{q:[}"}}}, [](ResponseWriter&, Request&) {}));
  // Names must differ across path and query too, since both fill the same map of variables.
  EXPECT_TRUE(
      router.Handle({"/{x}", {"GET"}, {{"q", "{x:[a-z]+}"}}}, [](ResponseWriter&, Request&) {}));
  // A failed registration leaves no route behind.
  ResponseRecorder w;
  // Fits the paths of both refused routes, and q=x fits the second one's pattern as well, so a
  // route left behind would show here.
  auto r = NewRequest(base::Context::Background(), "GET", "/a?q=x").value();
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
}

// All routes share one router, because the point is which of several fitting routes wins.
TEST(RouterTest, TemplatesAndOrder) {
  Router router;
  std::string served;
  Vars vars;
  auto handler = [&](std::string name) {
    // The name is copied because the parameter is gone once the outer lambda returns. The two
    // results are held by reference, so they must live as long as the router's handlers are
    // called.
    return [&, name](ResponseWriter&, Request& r) {
      served = name;
      vars = r.vars;
    };
  };
  // The pattern ends at the brace that balances the first one, so it is [0-9]{3} and not cut off
  // after the 3.
  ASSERT_FALSE(router.Handle({"/id/{id:[0-9]{3}}", {"GET"}, {}}, handler("braces")));
  // The pattern has a group of its own. It must not shift the variables after it: for /g/xyx/b1, a
  // is all of xyx and b is still b1.
  ASSERT_FALSE(router.Handle({"/g/{a:(x|y)+}/{b}", {"GET"}, {}}, handler("groups")));
  // Outside braces the text is literal, so the dot does not fit the X in /litXa+b. An empty method
  // list accepts any method, as the DELETE case shows.
  ASSERT_FALSE(router.Handle({"/lit.a+b", {}, {}}, handler("literal")));
  ASSERT_FALSE(router.Handle({"/dup", {"POST"}, {}}, handler("post")));
  // A route whose method does not fit does not end the search: GET passes the POST route and lands
  // here. The next route also takes GET on this path but is not reached.
  ASSERT_FALSE(router.Handle({"/dup", {"GET", "PUT"}, {}}, handler("get")));
  ASSERT_FALSE(router.Handle({"/dup", {"GET"}, {}}, handler("shadowed")));
  // A value without braces must be equal to the text. In a query {x} takes anything, even a/b or
  // nothing, while in a path a plain variable stays within one segment.
  ASSERT_FALSE(router.Handle({"/q", {"GET"}, {{"mode", "fast"}, {"x", "{x}"}}}, handler("q")));
  // Must come last, as it would also take GET requests for /dup, /q and /lit.a+b. It gets what the
  // others leave, such as /q?mode=slow, with any set to q.
  ASSERT_FALSE(router.Handle({"/{any}", {"GET"}, {}}, handler("any")));

  struct Case {
    const char* method;
    const char* target;
    const char* served;  // "" when no handler runs
    Vars vars;
    int status;
  } cases[] = {
      {"GET", "/id/123", "braces", {{"id", "123"}}, 200},
      {"GET", "/id/1234", "any", {}, 404},  // /id/1234 has two segments: no route
      {"GET", "/g/xyx/b1", "groups", {{"a", "xyx"}, {"b", "b1"}}, 200},
      {"GET", "/lit.a+b", "literal", {}, 200},
      {"DELETE", "/lit.a+b", "literal", {}, 200},
      {"GET", "/litXa+b", "any", {{"any", "litXa+b"}}, 200},
      // Bytes that are not UTF-8 still match and reach the variable unchanged.
      {"GET",
       "/%FFa%C3%A9%FE",
       "any",
       {{"any",
         "\xff"
         "a\xc3\xa9\xfe"}},
       200},
      {"POST", "/dup", "post", {}, 200},
      {"GET", "/dup", "get", {}, 200},
      {"PUT", "/dup", "get", {}, 200},
      {"PATCH", "/dup", "", {}, 405},
      {"GET", "/q?mode=fast&x=a/b", "q", {{"x", "a/b"}}, 200},
      {"GET", "/q?mode=fast&x=", "q", {{"x", ""}}, 200},
      {"GET", "/q?mode=slow&x=1", "any", {{"any", "q"}}, 200},
  };
  for (const auto& c : cases) {
    served.clear();
    vars.clear();
    ResponseRecorder w;
    auto r = NewRequest(base::Context::Background(), c.method, c.target).value();
    router.ServeHTTP(w, r);
    if (c.status == 404) {
      EXPECT_EQ(w.status, 404) << c.target;
      continue;
    }
    // These handlers write nothing, and 200 is also what an untouched recorder reports, so the
    // check of the served name is what proves that the right route ran.
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(served, c.served) << c.method << " " << c.target;
    EXPECT_EQ(vars, c.vars) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace platform::http
