/*
 * Checks what a handler's calls leave in the recorder, the ready-made error answers, and the
 * building of requests. The first WriteHeader, Write or Flush fixes the status and the headers of
 * the result; later changes to them have no effect, though body bytes are still appended. The
 * error helpers write through the same recorder, so their tests rely on that rule.
 */
#include <gtest/gtest.h>

#include "platform/http/errors.h"
#include "platform/http/request.h"
#include "platform/http/response_recorder.h"

namespace platform::http {
namespace {

using Entries = Header::Map;

TEST(ResponseRecorderTest, StatusAndSniffedType) {
  struct Case {
    const char* name;
    std::function<void(ResponseRecorder&)> handler;
    int status;
    Entries header;
    // A std::string, so that a zero byte counts: the sniffing case expects the six characters of
    // <html> and one zero byte, seven in all.
    std::string body;
  } cases[] = {
      {"nothing written", [](ResponseRecorder&) {}, 200, {}, ""},
      {"status only", [](ResponseRecorder& w) { w.WriteHeader(405); }, 405, {}, ""},
      {"first status counts",
       [](ResponseRecorder& w) {
         // This fixes 404 and the headers. The 500 after it is ignored, and the write adds its
         // body without a sniffed Content-Type.
         w.WriteHeader(404);
         w.WriteHeader(500);
         (void)w.Write("x");
       },
       404,
       {},
       "x"},
      {"write fixes 200 and sniffs",
       [](ResponseRecorder& w) {
         (void)w.Write("hello");
         // Too late: the write before it has already fixed the status at 200.
         w.WriteHeader(500);
         (void)w.Write(" world");
       },
       200,
       {{"Content-Type", {"text/plain; charset=utf-8"}}},
       "hello world"},
      {"sniffs only the first write",
       [](ResponseRecorder& w) {
         (void)w.Write("<html>");
         (void)w.Write(std::string(1, '\0'));
       },
       200,
       {{"Content-Type", {"text/html; charset=utf-8"}}},
       std::string("<html>\0", 7)},
      {"set type is kept",
       [](ResponseRecorder& w) {
         w.header().Set("Content-Type", "application/json");
         (void)w.Write("{}");
       },
       200,
       {{"Content-Type", {"application/json"}}},
       "{}"},
      {"transfer encoding suppresses sniffing",
       [](ResponseRecorder& w) {
         // With this header set, no Content-Type is added, even though the handler sets none
         // itself.
         w.header().Set("Transfer-Encoding", "chunked");
         (void)w.Write("x");
       },
       200,
       {{"Transfer-Encoding", {"chunked"}}},
       "x"},
      {"headers after the status are not in the result",
       [](ResponseRecorder& w) {
         w.header().Set("Location", "/a");
         w.WriteHeader(301);
         // Changes the handler's own map after the headers were fixed, so result_header does not
         // show it.
         w.header().Set("X-Late", "1");
       },
       301,
       {{"Location", {"/a"}}},
       ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    c.handler(w);
    EXPECT_EQ(w.status, c.status) << c.name;
    // Compares the headers as they were fixed, not the live map that the handler can go on
    // changing.
    EXPECT_EQ(w.result_header().entries(), c.header) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

// A flush without any write sends the headers, and so settles on 200.
TEST(ResponseRecorderTest, Flush) {
  ResponseRecorder w;
  w.Flush();
  EXPECT_TRUE(w.flushed);
  EXPECT_TRUE(w.wrote_header);
  EXPECT_EQ(w.status, 200);
}

TEST(ErrorTest, PlainTextAnswer) {
  ResponseRecorder w;
  // Both headers describe the answer the handler had planned. Error must drop the length, which
  // would not fit its own text, and replace the type.
  w.header().Set("Content-Length", "99");
  w.header().Set("Content-Type", "application/json");
  Error(w, "no service specified", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "no service specified\n");
  EXPECT_EQ(w.result_header().entries(), (Entries{{"Content-Type", {"text/plain; charset=utf-8"}},
                                                  {"X-Content-Type-Options", {"nosniff"}}}));
}

TEST(ErrorTest, NotFound) {
  ResponseRecorder w;
  Request r;
  NotFound(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.result_header().size(), 2u);
}

// An empty method becomes GET, while get keeps its lower case. A method with a space or a
// non-ASCII byte is refused, and so is a bad escape in the path.
TEST(NewRequestTest, MethodsAndTargets) {
  struct Case {
    const char* method;
    const char* target;
    const char* want_method;  // nullptr: an error
    const char* want_error;
  } cases[] = {
      {"", "/accounts", "GET", nullptr},
      {"get", "/accounts", "get", nullptr},
      {"PROPFIND", "/", "PROPFIND", nullptr},
      {"GET X", "/", nullptr, "invalid method \"GET X\""},
      {"G\xc3\xa9T", "/", nullptr, "invalid method \"G\xc3\xa9T\""},
      {"GET", "/a%zz", nullptr, "parse \"/a%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(base::Context::Background(), c.method, c.target);
    if (c.want_method == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.method;
      EXPECT_EQ(r.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.method;
    EXPECT_EQ(r->method, c.want_method);
  }
}

TEST(NewRequestTest, BodyAndQuery) {
  // A bad escape in the query does not fail the request, unlike one in the path: request_uri keeps
  // it, and Query drops just that pair.
  auto r = NewRequest(base::Context::Background(), "POST", "/p?a=1&b=%zz&a=2", "payload");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->content_length, 7);
  EXPECT_EQ(r->request_uri, "/p?a=1&b=%zz&a=2");
  EXPECT_EQ(r->Query(), (Values{{"a", {"1", "2"}}}));
}

}  // namespace
}  // namespace platform::http
