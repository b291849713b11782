#include "runtime/profiling/endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/symbolizer.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "runtime/profiling/heap_sampler.h"
#include "runtime/profiling/profile_reader.h"
#include "runtime/profiling/profiler.h"
#include "runtime/profiling/profiles.h"
#include "runtime/profiling/server.h"
#include "runtime/profiling/trace.h"
#include "testing/capture_logger.h"

namespace {

// Outside the profiler's namespace: frames there count as the allocator's.
__attribute__((noinline)) void* AllocateTracked() {
  auto* p = new std::array<char, 12345>();
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

}  // namespace

namespace runtime::profiling {
namespace {

ProfRequest Req(std::string method, std::string path) {
  ProfRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

std::string HeaderOr(const ProfResponse& res, std::string_view name) {
  const std::string* v = res.Header(name);
  return v ? *v : "<absent>";
}

TEST(Endpoints, Routing) {
  Endpoints eps;
  struct Case {
    std::string path;
    int status;
    std::string body_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"/", 404, "404 page not found"},
           {"/debug", 404, "404 page not found"},
           {"/debug/pprofx", 404, "404 page not found"},
           {"/debug/pprof", 301, ""},
           {"/debug/pprof/goroutine", 404, "Unknown profile"},
           {"/debug/pprof/delta_heap/x", 404, "Unknown profile"},
           {"/debug/pprof/", 200, "<html>"},
           {"/debug/pprof/cmdline", 200, ""},
           {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
       }) {
    SCOPED_TRACE(c.path);
    ProfResponse res = eps.Serve(Req("GET", c.path));
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.body_prefix)) << res.body;
  }
  EXPECT_EQ(HeaderOr(eps.Serve(Req("GET", "/debug/pprof")), "Location"), "/debug/pprof/");
}

TEST(Endpoints, UncleanPathsRedirectToTheirCleanForm) {
  Endpoints eps;
  struct Case {
    std::string path;  // unescaped, as the server passes it
    std::string raw_query;
    std::string location;
    std::string href;  // the location as the body's link writes it
  };
  for (const auto& c : std::vector<Case>{
           {"//debug/pprof/heap", "", "/debug/pprof/heap", "/debug/pprof/heap"},
           {"/debug/pprof/./heap", "", "/debug/pprof/heap", "/debug/pprof/heap"},
           {"/debug/pprof/x/../heap", "gc=1", "/debug/pprof/heap?gc=1", "/debug/pprof/heap?gc=1"},
           {"/../../debug/pprof/heap", "", "/debug/pprof/heap", "/debug/pprof/heap"},
           {"/debug//pprof//", "", "/debug/pprof/", "/debug/pprof/"},
           {"/debug/pprof/heap/.", "", "/debug/pprof/heap", "/debug/pprof/heap"},
           {"/debug/pprof/heap/./", "", "/debug/pprof/heap/", "/debug/pprof/heap/"},
           // A clean path that names the index without its slash goes there in
           // one step.
           {"/debug/pprof/heap/..", "", "/debug/pprof/", "/debug/pprof/"},
           {"/debug/pprof", "seconds=1", "/debug/pprof/?seconds=1", "/debug/pprof/?seconds=1"},
           {"/debug//pprof/a b?", "", "/debug/pprof/a%20b%3F", "/debug/pprof/a%20b%3F"},
           {"//x/\xc3\xa9", "q='<\xc3\xa9>&", "/x/%C3%A9?q='<%C3%A9>&",
            "/x/%C3%A9?q=&#39;&lt;\xc3\xa9&gt;&amp;"},
           // A line break in the query cannot end the header.
           {"//x", "a\nSet-Cookie: b", "/x?a%0ASet-Cookie: b", "/x?a\nSet-Cookie: b"},
       }) {
    SCOPED_TRACE(c.path + "?" + c.raw_query);
    ProfRequest req = Req("GET", c.path);
    req.raw_query = c.raw_query;
    ProfResponse res = eps.Serve(req);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(HeaderOr(res, "Location"), c.location);
    EXPECT_EQ(HeaderOr(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n");
  }
  // Clean paths are served as they are, and a tunnel's target is not a path.
  EXPECT_EQ(eps.Serve(Req("GET", "/debug/pprof/heap/")).status, 404);
  EXPECT_EQ(eps.Serve(Req("GET", "/debug/pprof/symbol")).status, 200);
  ProfResponse tunnel = eps.Serve(Req("CONNECT", "//debug/pprof/symbol"));
  EXPECT_EQ(tunnel.status, 404);
  EXPECT_EQ(HeaderOr(tunnel, "Location"), "<absent>");
}

TEST(Endpoints, IndexListsEveryProfile) {
  Endpoints eps;
  std::string body = eps.Serve(Req("GET", "/debug/pprof/")).body;
  for (const char* name : {"allocs", "block", "cmdline", "delta_block", "delta_heap", "delta_mutex",
                           "heap", "mutex", "profile", "symbol", "trace"}) {
    EXPECT_NE(body.find(std::string("href=\"") + name + "\""), std::string::npos) << name;
  }
}

TEST(Endpoints, DeltaProfilesAnswerAnyMethodWithTheirHeaders) {
  Endpoints eps;
  for (const char* kind : {"heap", "block", "mutex"}) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
      SCOPED_TRACE(std::string(kind) + " " + method);
      ProfRequest req = Req(method, std::string("/debug/pprof/delta_") + kind);
      req.params.emplace("gc", "1");
      ProfResponse res = eps.Serve(req);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(HeaderOr(res, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(HeaderOr(res, "Content-Type"), "application/octet-stream");
      EXPECT_EQ(HeaderOr(res, "Content-Disposition"),
                std::string("attachment; filename=\"") + kind + ".pprof.gz\"");
      EXPECT_NO_THROW(profile_reader::ParseGzip(res.body));
    }
  }
}

TEST(Endpoints, CumulativeProfilesParse) {
  Endpoints eps;
  for (const char* name : {"heap", "allocs", "block", "mutex"}) {
    SCOPED_TRACE(name);
    ProfResponse res = eps.Serve(Req("GET", std::string("/debug/pprof/") + name));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(HeaderOr(res, "Content-Type"), "application/octet-stream");
    auto p = profile_reader::ParseGzip(res.body);
    EXPECT_FALSE(p.mappings.empty());
    EXPECT_FALSE(p.mappings.at(1).build_id.empty()) << p.mappings.at(1).file;
  }
}

__attribute__((noinline)) int SymbolTarget(int x) { return x * 3 + 1; }

TEST(Endpoints, SymbolLookup) {
  Endpoints eps;
  auto addr = reinterpret_cast<uintptr_t>(&SymbolTarget);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%lx", static_cast<unsigned long>(addr));
  std::string want =
      std::string(hex) + " runtime::profiling::(anonymous namespace)::SymbolTarget(int)\n";

  ProfRequest post = Req("POST", "/debug/pprof/symbol");
  post.body = std::string(hex) + "+0x0+junk+" + hex;
  EXPECT_EQ(eps.Serve(post).body, "num_symbols: 1\n" + want + want);

  ProfRequest get = Req("GET", "/debug/pprof/symbol");
  get.raw_query = hex;
  EXPECT_EQ(eps.Serve(get).body, "num_symbols: 1\n" + want);
}

TEST(Endpoints, CmdlineSeparatesArgumentsWithNul) {
  Endpoints eps;
  std::string body = eps.Serve(Req("GET", "/debug/pprof/cmdline")).body;
  EXPECT_NE(body.find("runtime_profiling_test"), std::string::npos);
  EXPECT_NE(body.back(), '\0');
}

TEST(Endpoints, TraceIsTraceEventJson) {
  Endpoints eps;
  ProfRequest req = Req("GET", "/debug/pprof/trace");
  req.params.emplace("seconds", "0.3");
  std::thread marker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TraceEvent span("unit-of-work", "test");
  });
  ProfResponse res = eps.Serve(req);
  marker.join();
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(
      res.body.starts_with("{\"traceEvents\":[{\"name\":\"unit-of-work\",\"cat\":\"test\","
                           "\"ph\":\"X\""))
      << res.body;
  EXPECT_TRUE(res.body.ends_with("],\"displayTimeUnit\":\"ns\"}")) << res.body;
}

TEST(HeapSampler, CountsAllocationsAndReleasesPerStackAndSize) {
  if (!AllocationHooksInstalled()) GTEST_SKIP() << "sanitizer allocator in use";
  // Both calls share AllocateTracked but return to different lines of the
  // test, so they are two records; count over both.
  auto find = [] {
    HeapRecord total;
    for (const auto& r : HeapRecords()) {
      if (r.object_size != 12345 || r.stack.empty()) continue;
      // The first frame outside the allocator is the allocating function.
      std::string first;
      for (uintptr_t pc : r.stack) {
        auto sym = base::Symbolizer::Instance().Lookup(pc);
        first = sym ? sym->name : "?";
        if (!IsAllocatorFrame(first)) break;
      }
      if (first.find("AllocateTracked") != std::string::npos) {
        total.alloc_objects += r.alloc_objects;
        total.free_objects += r.free_objects;
      }
    }
    return total;
  };
  // The records are the process's, since its start: count from what an
  // earlier run of this test left.
  HeapRecord before = find();
  SetMemProfileRate(1);
  void* a = AllocateTracked();
  void* b = AllocateTracked();
  delete static_cast<std::array<char, 12345>*>(a);
  SetMemProfileRate(0);
  HeapRecord rec = find();
  EXPECT_EQ(rec.alloc_objects - before.alloc_objects, 2);
  EXPECT_EQ(rec.free_objects - before.free_objects, 1);
  delete static_cast<std::array<char, 12345>*>(b);
  EXPECT_EQ(find().free_objects - before.free_objects, 2);
}

// Reading the records copies them under the sampler's lock. Those copies are
// allocations too: were one of them sampled, the sample would wait for the
// lock its own thread holds, and every thread that allocated after it would
// wait as well. Run in a child process, so a hang fails the test instead of
// stopping the suite.
TEST(HeapSampler, RecordsCanBeReadWhileEveryAllocationIsSampled) {
  if (!AllocationHooksInstalled()) GTEST_SKIP() << "sanitizer allocator in use";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetMemProfileRate(1);
    std::vector<void*> kept;
    for (int i = 0; i < 64; ++i) kept.push_back(AllocateTracked());
    size_t records = 0;
    for (int i = 0; i < 3; ++i) records += HeapRecords().size();
    SetMemProfileRate(0);
    for (void* p : kept) delete static_cast<std::array<char, 12345>*>(p);
    _exit(records > 0 ? 0 : 3);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "reading the heap records while sampling did not finish in 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class ServerTest : public ::testing::Test {
 protected:
  // A port that is bound (and listening) for the whole test.
  int TakePort() {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t len = sizeof(sa);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin6_port);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  int fd_ = -1;
};

TEST_F(ServerTest, ServesOverHttpOnAPortTheSystemPicks) {
  ProfilingServer server(std::make_unique<Endpoints>());
  auto port = server.Listen("");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });

  httplib::Client client("127.0.0.1", *port);
  auto res = client.Post("/debug/pprof/delta_block", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"block.pprof.gz\"");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_NO_THROW(profile_reader::ParseGzip(res->body));
  auto missing = client.Get("/metrics");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  server.Stop();
  serving.join();
}

// One request written on a fresh connection; `close_after` ends the
// connection right after writing instead of reading the answer.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawConnection() { Close(); }
  void Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // One answer: its head and as much body as its Content-Length gives.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      size_t head = out.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t length_at = out.find("Content-Length: ");
      size_t length = length_at < head ? std::stoul(out.substr(length_at + 16)) : 0;
      if (out.size() >= head + 4 + length) break;
    }
    return out;
  }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Whether the server has ended the connection (closed or reset it),
  // without waiting.
  bool PeerClosed() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char b;
    ssize_t n = recv(fd_, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class RunningServer {
 public:
  RunningServer() : server_(std::make_unique<Endpoints>()) {
    auto port = server_.Listen("");
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    serving_ = std::thread([this] { EXPECT_FALSE(server_.Serve()); });
  }
  ~RunningServer() {
    server_.Stop();
    serving_.join();
  }
  int port() const { return port_; }
  std::string Exchange(const std::string& request) {
    RawConnection conn(port_);
    conn.Send(request);
    return conn.ReadAll();
  }

 private:
  ProfilingServer server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(ServerTest, EveryMethodReachesTheEndpoints) {
  RunningServer server;
  for (const char* method :
       {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "CONNECT"}) {
    std::string answer = server.Exchange(std::string(method) +
                                         " /debug/pprof/delta_mutex HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << method << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("attachment; filename=\"mutex.pprof.gz\""), std::string::npos) << method;
  }
  std::string answer =
      server.Exchange("TRACE /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer.substr(0, 200);
}

TEST_F(ServerTest, RequestsAsHttpClientsSendThem) {
  RunningServer server;
  const std::string symbol_head =
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> want;  // in this order in the answer
    std::string absent;
  };
  for (const auto& c : std::vector<Case>{
           {"two requests on one connection",
            "GET /debug/pprof/delta_mutex HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /debug/pprof/delta_block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            {"HTTP/1.1 200 ", "mutex.pprof.gz", "HTTP/1.1 200 ", "block.pprof.gz",
             "Connection: close"},
            ""},
           {"HTTP/1.0 closes after one",
            "GET /debug/pprof/symbol HTTP/1.0\r\n\r\n"
            "GET /debug/pprof/symbol HTTP/1.0\r\n\r\n",
            {"HTTP/1.1 200 ", "num_symbols: 1"},
            "num_symbols: 1\nHTTP"},
           {"HEAD has no body",
            "HEAD /debug/pprof/symbol HTTP/1.1\r\nConnection: close\r\n\r\n",
            {"HTTP/1.1 200 ", "Content-Length: 15\r\n"},
            "num_symbols"},
           {"chunked body",
            symbol_head + "Transfer-Encoding: chunked\r\n\r\n3\r\n0x1\r\n4\r\n+0x2\r\n0\r\n\r\n",
            {"HTTP/1.1 200 "},
            ""},
           {"waits to be asked for the body",
            symbol_head + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n0x1",
            {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 "},
            ""},
           {"form values are parameters",
            "POST /debug/pprof/profile HTTP/1.1\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 12\r\n\r\n"
            "seconds=4000",
            {"HTTP/1.1 400 ", "exceeds the limit"},
            ""},
           {"not a request line", "GARBAGE\r\n\r\n", {"HTTP/1.1 400 "}, ""},
           {"unknown version", "GET / HTTP/2.0\r\n\r\n", {"HTTP/1.1 400 "}, ""},
           {"bad length", symbol_head + "Content-Length: 1x\r\n\r\n", {"HTTP/1.1 400 "}, ""},
           {"head too large",
            "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
            {"HTTP/1.1 431 "},
            ""},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.Send(c.request);
    std::string answer = conn.ReadToEnd();
    size_t at = 0;
    for (const auto& w : c.want) {
      size_t found = answer.find(w, at);
      ASSERT_NE(found, std::string::npos) << "no " << w << " in: " << answer.substr(0, 400);
      at = found + w.size();
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(answer.find(c.absent), std::string::npos) << answer;
    }
  }
}

TEST_F(ServerTest, RequestBodiesAreBounded) {
  RunningServer server;
  auto post = [&](size_t length, const std::string& body) {
    return server.Exchange(
        base::Sprintf("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Content-Length: %d\r\n\r\n",
                      length) +
        body);
  };
  std::string lookup = "0x1+0x2";
  lookup.resize(kMaxRequestBody, ' ');
  EXPECT_TRUE(post(lookup.size(), lookup).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(post(lookup.size() + 1, lookup + " ").starts_with("HTTP/1.1 413 "));
  // A huge announced body is refused before any of it is read.
  EXPECT_TRUE(post(300u << 20, "").starts_with("HTTP/1.1 413 "));
}

// A body whose length could be read two ways is refused before any of it is
// used, and the connection ends: a proxy in front may have read it the other
// way, and what it took for body would be taken here for a second request.
TEST_F(ServerTest, AmbiguousBodyFramingIsRefusedAndTheConnectionEnds) {
  RunningServer server;
  const std::string head = "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n";
  const std::string hidden = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  struct Case {
    std::string name;
    std::string request;
  };
  for (const auto& c : std::vector<Case>{
           {"chunked and a length",
            head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden},
           {"a length and chunked", head + "Content-Length: " + std::to_string(5 + hidden.size()) +
                                        "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
           {"two different lengths",
            head + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + hidden},
           {"the same length twice", head + "Content-Length: " + length +
                                         "\r\nContent-Length: " + length + "\r\n\r\n" + hidden},
           {"chunked twice",
            head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                hidden},
           {"blanks around a chunk size",
            head + "Transfer-Encoding: chunked\r\n\r\n3 \r\n0x1\r\n0\r\n\r\n" + hidden},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.Send(c.request);
    std::string answer = conn.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << answer;
  }
}

// The time a request may take is counted from the start of its head and of
// its body, not from its latest byte: a client that keeps sending a byte now
// and then does not hold a connection (of the few there are) for ever.
TEST_F(ServerTest, ReadDeadlinesCountFromTheStartOfTheHeadAndOfTheBody) {
  RunningServer server;
  RawConnection slow_head(server.port());
  slow_head.Send("GET /debug/pprof/cmdline HTTP/1.1\r\nX-Slow: ");
  RawConnection slow_body(server.port());
  slow_body.Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0x1");
  bool head_closed = false;
  bool body_closed = false;
  // Well past the five seconds a request may take, one byte every 0.4 s.
  for (int i = 0; i < 25 && !(head_closed && body_closed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    head_closed = head_closed || slow_head.PeerClosed();
    body_closed = body_closed || slow_body.PeerClosed();
    if (!head_closed) slow_head.Send("a");
    if (!body_closed) slow_body.Send("+");
  }
  EXPECT_TRUE(head_closed) << "a head sent byte by byte kept its connection";
  EXPECT_TRUE(body_closed) << "a body sent byte by byte kept its connection";
}

// Paths are cleaned as a standard request multiplexer cleans them, and a
// path that was not clean is answered with a redirect to the clean one.
TEST_F(ServerTest, AnUncleanPathIsRedirectedToItsCleanForm) {
  RunningServer server;
  const std::string href = "/debug/pprof/heap?gc=1&amp;debug=1";
  const std::string body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(server.Exchange("GET //debug/pprof/./heap?gc=1&debug=1 HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /debug/pprof/heap?gc=1&debug=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The redirect keeps the connection like any other answer.
  RawConnection conn(server.port());
  conn.Send(
      "GET /debug/pprof/x/../symbol HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answers = conn.ReadToEnd();
  EXPECT_TRUE(
      answers.starts_with("HTTP/1.1 301 Moved Permanently\r\n"
                          "Location: /debug/pprof/symbol\r\n"))
      << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
}

// A connection whose thread cannot start is answered 503 and closed; the
// server goes on accepting.
TEST_F(ServerTest, AConnectionWithoutAThreadIsAnsweredUnavailable) {
  RunningServer server;
  base::FailNextThreadStartsForTesting(1);
  RawConnection refused(server.port());
  std::string answer = refused.ReadToEnd();
  base::FailNextThreadStartsForTesting(0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(server
                  .Exchange("GET /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
}

// The accepting thread drops what a refused client sent before closing, but
// no more than its bound: a client that keeps sending cannot hold it.
TEST(RefusalDrain, DropsAtMostItsLimit) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd ours(pair[0]);
  base::UniqueFd client(pair[1]);
  // As much as the socket takes, well beyond the bound.
  int room = 1 << 20;
  setsockopt(client.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  const std::string block(4096, 'x');
  size_t sent = 0;
  ssize_t n = 0;
  while ((n = send(client.Get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) {
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, kRefusalDrainLimit + block.size());
  EXPECT_EQ(DropReceived(ours.Get(), kRefusalDrainLimit, std::chrono::seconds(10)),
            kRefusalDrainLimit);
  char b;
  EXPECT_EQ(recv(ours.Get(), &b, 1, MSG_DONTWAIT), 1) << "everything was read";
  // What is there, up to the bound, is all it reads; it never waits for more.
  EXPECT_EQ(DropReceived(ours.Get(), sent, std::chrono::seconds(10)),
            sent - kRefusalDrainLimit - 1);
  EXPECT_EQ(DropReceived(ours.Get(), sent, std::chrono::seconds(10)), 0u);
}

TEST_F(ServerTest, CpuProfileSpanIsBoundedAndEndsWithItsClient) {
  RunningServer server;
  auto profile = [&](const std::string& seconds) {
    return server.Exchange("GET /debug/pprof/profile?seconds=" + seconds +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  for (const char* seconds : {"3601", "9000000000", "99999999999999999999999"}) {
    std::string answer = profile(seconds);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << seconds << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("profile duration exceeds the limit of 3600 seconds"), std::string::npos);
  }
  std::string trace = server.Exchange(
      "GET /debug/pprof/trace?seconds=1e9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(trace.starts_with("HTTP/1.1 400 ")) << trace.substr(0, 200);

  // An hour-long profile whose client leaves frees the profiler. A probe
  // may take the profiler before the long request does (which then answers
  // "already in use" and is done), so the long one is sent again until a
  // probe finds the profiler held. Every long request is closed in the end.
  std::vector<std::unique_ptr<RawConnection>> forgotten;
  std::string busy;
  for (int i = 0; i < 50 && busy.find("already in use") == std::string::npos; ++i) {
    forgotten.push_back(std::make_unique<RawConnection>(server.port()));
    forgotten.back()->Send("GET /debug/pprof/profile?seconds=3600 HTTP/1.1\r\nHost: x\r\n\r\n");
    busy = profile("1");
  }
  ASSERT_NE(busy.find("already in use"), std::string::npos) << busy.substr(0, 300);
  forgotten.clear();
  std::string answer;
  for (int i = 0; i < 500 && !answer.starts_with("HTTP/1.1 200 "); ++i) {
    answer = profile("1");
    if (!answer.starts_with("HTTP/1.1 200 "))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
}

TEST_F(ServerTest, ListenErrors) {
  int taken = TakePort();
  struct Case {
    std::string port;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {std::to_string(taken),
            "listen tcp :" + std::to_string(taken) + ": bind: address already in use"},
           {"70000", "listen tcp :70000: address :70000: invalid port"},
           {"no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
       }) {
    ProfilingServer server(std::make_unique<Endpoints>());
    auto got = server.Listen(c.port);
    ASSERT_FALSE(got.has_value()) << c.port;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(ServerTest, StartLogsWhenTheServerCannotRun) {
  int taken = TakePort();
  auto logger = std::make_shared<testing_support::CaptureLogger>();
  StartProfilingServer(std::to_string(taken), logger);
  for (int i = 0; i < 200 && logger->lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "Error Running profiler");
  ASSERT_EQ(lines[0].args.size(), 2u);
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[0]), "error");
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[1]),
            "listen tcp :" + std::to_string(taken) + ": bind: address already in use");
}

}  // namespace
}  // namespace runtime::profiling
