#include "runtime/profiling/endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/profiling/heap_sampler.h"
#include "runtime/profiling/profile_reader.h"
#include "runtime/profiling/profiler.h"
#include "runtime/profiling/profiles.h"
#include "runtime/profiling/server.h"
#include "runtime/profiling/symbolizer.h"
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
        auto sym = Symbolizer::Instance().Lookup(pc);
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
  ProfilingServer server(std::make_shared<Endpoints>());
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
    ProfilingServer server(std::make_shared<Endpoints>());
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
