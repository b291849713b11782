// The runtime served in process: a real gRPC server on a Unix socket, called
// through the generated client stubs.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "app/application/app.h"
#include "base/thread.h"
#include "platform/http/router.h"
#include "pluginv2/backend.grpc.pb.h"
#include "runtime/backend/diagnostics_adapter.h"
#include "runtime/backend/grpcplugin/grpc_server.h"
#include "runtime/backend/grpcplugin/plugin_set.h"
#include "runtime/backend/resource/httpadapter/http_resource_handler.h"
#include "runtime/backend/resource_adapter.h"
#include "runtime/backend/serve.h"
#include "testing/capture_logger.h"
#include "testing/metrics/text_parser.h"

namespace runtime::backend {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// An HTTP handler defined by a function, for the adapter's edge cases.
class FuncHandler : public http::Handler {
 public:
  explicit FuncHandler(std::function<void(http::ResponseWriter&, http::Request&)> fn)
      : fn_(std::move(fn)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { fn_(w, r); }

 private:
  std::function<void(http::ResponseWriter&, http::Request&)> fn_;
};

// The process id keeps concurrent test runs apart and the counter keeps servers within one run
// apart, so process 123 gets /tmp/nimbrel-serving-123-0.sock, then -1.sock. The counter is atomic,
// so two threads cannot draw the same number. The name stays short because a Unix socket address
// has room for only about a hundred characters.
std::string SocketPath() {
  static std::atomic<int> n{0};
  return "/tmp/nimbrel-serving-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".sock";
}

// Owns one running server, its socket file and a client channel to it. The server runs for as long
// as the object lives, so whatever a handler captures by reference has to be declared before the
// Served that runs it.
class Served {
 public:
  explicit Served(ServeOpts opts) : Served(Plugin(opts)) {}
  // Takes ready plugin options, so a test can alter what Plugin() built before the server starts.
  // path_ is declared first among the members and is therefore set before the body uses it for
  // both the server address and the channel.
  explicit Served(grpcplugin::PluginServeOpts plugin_opts) : path_(SocketPath()) {
    auto server = grpcplugin::GrpcServer::Start(plugin_opts, "unix://" + path_, {});
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    server_ = std::move(*server);
    grpc::ChannelArguments args;
    // A gRPC client refuses messages over 4 MB by default. -1 lifts that limit, which the
    // ten-megabyte answer needs: 10485760 bytes against 4194304.
    args.SetMaxReceiveMessageSize(-1);
    channel_ =
        grpc::CreateCustomChannel("unix://" + path_, grpc::InsecureChannelCredentials(), args);
  }
  ~Served() {
    // Stop asks the server to end and Wait blocks until it has; only then is the socket file
    // removed.
    server_->Stop();
    server_->Wait();
    unlink(path_.c_str());
  }

  // Static, so options can be built and changed without a server. The plugins and the server
  // factory are both made from the same opts, so they describe one configuration.
  static grpcplugin::PluginServeOpts Plugin(const ServeOpts& opts) {
    auto plugin_opts = GRPCServeOpts(opts);
    EXPECT_TRUE(plugin_opts);
    plugin_opts->GRPCServer = NewServerFactory(opts);
    return *plugin_opts;
  }

  std::shared_ptr<grpc::Channel> channel() { return channel_; }

  // All messages of one resource call, and its status.
  grpc::Status Call(const std::string& method, const std::string& path, const std::string& url,
                    std::vector<pluginv2::CallResourceResponse>* out,
                    std::map<std::string, std::string> headers = {}) {
    auto stub = pluginv2::Resource::NewStub(channel_);
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    req.mutable_plugincontext()->set_pluginid("nimbrel-app");
    req.set_method(method);
    req.set_path(path);
    req.set_url(url);
    // Each header goes out with exactly one value, although the message can hold a list of values
    // per name.
    for (auto& [k, v] : headers) (*req.mutable_headers())[k].add_values(v);
    auto reader = stub->CallResource(&ctx, req);
    // Read returns false once the stream has ended, well or badly, and only then does Finish give
    // the final status. Messages that came before a failure stay in out. They are appended, so a
    // caller that reuses the vector has to clear it between calls.
    pluginv2::CallResourceResponse resp;
    while (reader->Read(&resp)) out->push_back(resp);
    return reader->Finish();
  }

 private:
  std::string path_;
  std::unique_ptr<grpcplugin::GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Builds options around the real application's routes. The router is also handed back through
// router_out, so the test is an owner of it too; callers declare that pointer before their Served,
// which means it is released only after the server has stopped.
ServeOpts AppOpts(std::shared_ptr<http::Router>& router_out) {
  auto router = std::make_shared<http::Router>();
  // A fixed lookup in place of the process environment: DEV_MODE counts as set, any other name as
  // unset, so the result does not depend on the machine running the test.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "DEV_MODE") return std::string();
    return std::nullopt;
  };
  auto app = app::application::initApp(*router, env);
  EXPECT_TRUE(app);
  router_out = router;
  ServeOpts opts;
  opts.CallResourceHandler = resource::httpadapter::New(router);
  return opts;
}

ServeOpts HandlerOpts(std::function<void(http::ResponseWriter&, http::Request&)> fn) {
  ServeOpts opts;
  opts.CallResourceHandler = resource::httpadapter::New(std::make_shared<FuncHandler>(fn));
  return opts;
}

// Copies the protobuf map into an ordered standard map, so a whole header set can be compared with
// one EXPECT_EQ, whatever order the protobuf map iterates in. The order of values under one name
// is kept.
std::map<std::string, std::vector<std::string>> Headers(const pluginv2::CallResourceResponse& r) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : r.headers()) out[k] = {v.values().begin(), v.values().end()};
  return out;
}

// The value of one sample line of a text payload, or -1.
double Sample(const std::string& payload, const std::string& series) {
  // The leading newline ties the match to the start of a line and the trailing space to the end of
  // the series, so a longer name that merely contains this one does not match. For series "x" in
  // "\nx 3\n" the match is at 0, the substring starts at 0 + 1 + 2, and stod reads 3 and stops at
  // the newline.
  auto pos = payload.find("\n" + series + " ");
  if (pos == std::string::npos) return -1;
  return std::stod(payload.substr(pos + series.size() + 2));
}

// This is itself a call to the server and is counted there, but under the Diagnostics service, so
// taking a payload before and after a resource call does not disturb the CallResource series.
std::string CollectMetrics(std::shared_ptr<grpc::Channel> channel) {
  auto stub = pluginv2::Diagnostics::NewStub(channel);
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  EXPECT_TRUE(stub->CollectMetrics(&ctx, req, &resp).ok());
  return resp.metrics().prometheus();
}

TEST(ServingTest, AppRoutesThroughCallResource) {
  std::shared_ptr<http::Router> router;
  Served s(AppOpts(router));
  // The cases fix how path and url share the work. The path picks the route, with or without a
  // leading slash, and the url supplies the query: "/x/../accounts" with "/y?a=1#frag" redirects
  // to "/accounts?a=1", so "/y" and the fragment are dropped. An empty method is served like a
  // GET, while lower-case "get" is refused with 405, since methods are case-sensitive.
  struct Case {
    std::string method, path, url;
    int status;
    std::map<std::string, std::vector<std::string>> headers;
    std::string body_prefix;
  } cases[] = {
      {"GET",
       "services",
       "/api/plugins/nimbrel-app/resources/services",
       200,
       {{"Content-Type", {"application/json"}}},
       R"([{"id":"sitewise","name":"IoT SiteWise")"},
      {"GET",
       "services/prometheus/resources",
       "/x/services/prometheus/resources?regions=eu-west-1&accounts=",
       200,
       {{"Content-Type", {"application/json"}}},
       R"({"resources":[],"warnings":["Returned resources are fake results for development purposes"]})"},
      {"",
       "/config",
       "/config",
       200,
       {{"Content-Type", {"application/json"}}},
       R"({"orgRoleName":"")"},
      {"GET",
       "",
       "",
       404,
       {{"Content-Type", {"text/plain; charset=utf-8"}}, {"X-Content-Type-Options", {"nosniff"}}},
       "404 page not found\n"},
      {"get", "/accounts", "", 405, {}, ""},
      {"GET", "/x/../accounts", "/y?a=1#frag", 301, {{"Location", {"/accounts?a=1"}}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<pluginv2::CallResourceResponse> msgs;
    grpc::Status st = s.Call(c.method, c.path, c.url, &msgs);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // An answer that is never flushed has to arrive whole, with code, headers and body in a single
    // message.
    ASSERT_EQ(msgs.size(), 1u) << c.path;
    EXPECT_EQ(msgs[0].code(), c.status) << c.path;
    EXPECT_EQ(Headers(msgs[0]), c.headers) << c.path;
    EXPECT_TRUE(msgs[0].body().starts_with(c.body_prefix)) << c.path << ": " << msgs[0].body();
    // For a 200 the expected text is only the start of the body; for any other status it is the
    // entire body, so an empty expectation means an empty body.
    if (c.status != 200) {
      EXPECT_EQ(msgs[0].body(), c.body_prefix);
    }
  }
}

TEST(ServingTest, BadPathEscapeFailsTheCall) {
  std::shared_ptr<http::Router> router;
  Served s(AppOpts(router));
  std::vector<pluginv2::CallResourceResponse> msgs;
  // "%zz" is not a valid escape because z is no hex digit. The path has to be decoded for routing,
  // so the call itself fails and no HTTP answer, not even an error page, is sent.
  grpc::Status st = s.Call("GET", "/a%zzb", "", &msgs);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(msgs.empty());
  // The same text in the URL's query passes untouched.
  msgs.clear();
  // Written on the handler's thread; the answer's way back through gRPC is
  // not visible to ThreadSanitizer, so the lock is what orders the two.
  std::mutex mu;
  std::string seen;
  Served s2(HandlerOpts([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    seen = r.url.raw_query;
    w.WriteHeader(204);
  }));
  ASSERT_TRUE(s2.Call("GET", "/a", "/a?q=%zz", &msgs).ok());
  // Declared after s2, so it is released before s2's destructor waits for the server. mu and seen
  // are declared before s2 and outlive its handler.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "q=%zz");
}

// A flush sends what has been written so far as one message, and the rest follows when the handler
// returns. Only the first message carries the status and headers; later ones leave the code at the
// protobuf default 0. The handler sets no Content-Type, so the one expected here is derived from
// the body.
TEST(ServingTest, FlushSequenceAndSniffing) {
  Served s(HandlerOpts([](http::ResponseWriter& w, http::Request&) {
    w.Write("a");
    // Flushing is a separate interface of the writer. A cast to a reference throws std::bad_cast
    // if the writer lacks it, which would fail the call instead of silently skipping the flush.
    dynamic_cast<http::Flusher&>(w).Flush();
    w.Write("b");
  }));
  std::vector<pluginv2::CallResourceResponse> msgs;
  ASSERT_TRUE(s.Call("GET", "/", "", &msgs).ok());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].code(), 200);
  EXPECT_EQ(Headers(msgs[0]), (std::map<std::string, std::vector<std::string>>{
                                  {"Content-Type", {"text/plain; charset=utf-8"}}}));
  EXPECT_EQ(msgs[0].body(), "a");
  EXPECT_EQ(msgs[1].code(), 0);
  EXPECT_TRUE(msgs[1].headers().empty());
  EXPECT_EQ(msgs[1].body(), "b");
}

// A handler that touches nothing still answers: the status falls back to 200, and with no body
// there is nothing to derive a Content-Type from.
TEST(ServingTest, SilentHandlerGivesOneEmptyMessage) {
  Served s(HandlerOpts([](http::ResponseWriter&, http::Request&) {}));
  std::vector<pluginv2::CallResourceResponse> msgs;
  ASSERT_TRUE(s.Call("GET", "/", "", &msgs).ok());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code(), 200);
  EXPECT_TRUE(msgs[0].headers().empty());
  EXPECT_TRUE(msgs[0].body().empty());
}

TEST(ServingTest, TenMegabytesInOneMessage) {
  Served s(HandlerOpts([](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/octet-stream");
    std::string chunk(10 * 1024, 'x');
    // 1024 writes of 10240 bytes make 10485760 bytes. Without a flush they must be gathered into
    // one message, not sent write by write.
    for (int i = 0; i < 1024; ++i) w.Write(chunk);
  }));
  std::vector<pluginv2::CallResourceResponse> msgs;
  ASSERT_TRUE(s.Call("GET", "/", "", &msgs).ok());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body().size(), 10u * 1024 * 1024);
}

// A call whose handler answers without waiting runs on the thread that
// received it and sends what it kept afterwards: the host must see the same
// messages, in the same order, and the same status as from a call on a
// thread of its own.
TEST(ServingTest, AnsweringWithoutWaitingSendsTheSame) {
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&, http::Request&)> handler;
  } cases[] = {
      {"flushes",
       [](http::ResponseWriter& w, http::Request&) {
         for (const char* part : {"a", "b", "c"}) {
           w.Write(part);
           dynamic_cast<http::Flusher&>(w).Flush();
         }
       }},
      {"silent", [](http::ResponseWriter&, http::Request&) {}},
      {"large",
       [](http::ResponseWriter& w, http::Request&) { w.Write(std::string(4 * 1024 * 1024, 'x')); }},
      {"fault after a flush",
       [](http::ResponseWriter& w, http::Request&) {
         w.Write("partial");
         dynamic_cast<http::Flusher&>(w).Flush();
         throw std::runtime_error("kaboom");
       }},
  };
  auto capture = std::make_shared<testing_support::CaptureLogger>();
  // The faulting case logs an error on each pass. The capture logger takes those lines in place of
  // the default one, which is put back after the loop.
  auto previous = log::SetDefaultLogger(capture);
  for (const auto& c : cases) {
    std::vector<std::vector<pluginv2::CallResourceResponse>> msgs(2);
    std::vector<grpc::Status> status;
    // The flag doubles as the index: msgs[0] and status[0] come from the call on its own thread,
    // msgs[1] and status[1] from the call answered on the receiving thread. Each pass has its own
    // server, because the choice is part of the serve options.
    for (bool without_waiting : {false, true}) {
      ServeOpts opts = HandlerOpts(c.handler);
      if (without_waiting) {
        // The predicate accepts any call, so the handler runs without a thread of its own. In the
        // first pass it is left unset.
        opts.CallResourceWithoutWaiting = [](std::string_view, std::string_view) { return true; };
      }
      Served s(opts);
      status.push_back(s.Call("GET", "/", "", &msgs[without_waiting]));
    }
    EXPECT_EQ(status[0].error_code(), status[1].error_code()) << c.name;
    EXPECT_EQ(status[0].error_message(), status[1].error_message()) << c.name;
    ASSERT_EQ(msgs[0].size(), msgs[1].size()) << c.name;
    for (size_t i = 0; i < msgs[0].size(); ++i) {
      // Comparing serialised bytes covers code, headers and body at once.
      EXPECT_EQ(msgs[0][i].SerializeAsString(), msgs[1][i].SerializeAsString()) << c.name << i;
    }
  }
  log::SetDefaultLogger(previous);
}

TEST(ServingTest, MessageLimitsBeyondAnIntAreClamped) {
  struct Case {
    int64_t bytes;
    int limit;
  } cases[] = {
      {1, 1},
      {16777216, 16777216},
      {2147483647, 2147483647},
      {2147483648, 2147483647},                // would be negative: "no limit"
      {(int64_t{1} << 32) + 100, 2147483647},  // would be 100
      {std::numeric_limits<int64_t>::max(), 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(GrpcMessageLimit(c.bytes), c.limit) << c.bytes;

  // Served: a receive limit of 2^32 + 100 bytes takes a request of a few KB.
  ServeOpts opts = HandlerOpts(
      [](http::ResponseWriter& w, http::Request& r) { w.Write(std::to_string(r.body.size())); });
  // Cut down to 32 bits, this limit would be 100 bytes and the 4096-byte body below would be
  // refused. The handler answers with the size it received, so "4096" shows that the request came
  // through whole.
  opts.GRPCSettings.MaxReceiveMsgSize = (int64_t{1} << 32) + 100;
  opts.GRPCSettings.MaxSendMsgSize = (int64_t{1} << 32) + 100;
  Served s(opts);
  auto stub = pluginv2::Resource::NewStub(s.channel());
  grpc::ClientContext ctx;
  pluginv2::CallResourceRequest req;
  req.set_path("/");
  req.set_body(std::string(4096, 'x'));
  auto reader = stub->CallResource(&ctx, req);
  pluginv2::CallResourceResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.body(), "4096");
  // The stream is read to its end so that Finish can report the final status.
  while (reader->Read(&resp)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
}

TEST(ServingTest, NoResourceHandlerAnswers501) {
  auto plugin_opts = Served::Plugin(ServeOpts{});
  EXPECT_EQ(plugin_opts.ResourceServer, nullptr);
  // Options without a resource handler yield no resource server, so the test installs an adapter
  // around a null handler itself. The adapter then answers 501 as an ordinary message on a
  // successful call, not as a gRPC error.
  plugin_opts.ResourceServer = std::make_shared<resourceSDKAdapter>(nullptr);
  Served s(plugin_opts);
  std::vector<pluginv2::CallResourceResponse> msgs;
  ASSERT_TRUE(s.Call("GET", "/", "", &msgs).ok());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code(), 501);
  EXPECT_TRUE(msgs[0].headers().empty());
  EXPECT_TRUE(msgs[0].body().empty());
}

TEST(ServingTest, UnknownServicesAndMethods) {
  std::shared_ptr<http::Router> router;
  Served s(AppOpts(router));
  {
    auto stub = pluginv2::Data::NewStub(s.channel());
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unknown service pluginv2.Data");
  }
  {
    auto stub = pluginv2::Stream::NewStub(s.channel());
    grpc::ClientContext ctx;
    pluginv2::RunStreamRequest req;
    // Opening a server stream reports no error by itself. The refusal shows as a stream without
    // messages, and its reason comes from Finish.
    auto reader = stub->RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    while (reader->Read(&packet)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unknown service pluginv2.Stream");
  }
  {
    // The generated stubs can only call methods the schema has, so the unknown method is called by
    // its path, with a raw empty request.
    grpc::GenericStub generic(s.channel());
    grpc::ClientContext ctx;
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status st;
    generic.UnaryCall(&ctx, "/pluginv2.Resource/Nope", grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) {
                        std::lock_guard lock(mu);
                        st = s;
                        done = true;
                        // Notifying while the lock is held matters: the waiting test cannot return
                        // and destroy cv, mu and st until this callback has released the lock.
                        cv.notify_all();
                      });
    std::unique_lock lock(mu);
    // The callback may run before the test gets here. Checking done makes that case, and spurious
    // wakeups, harmless.
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unknown method Nope for service pluginv2.Resource");
  }
}

// The expected list is read from the compiled schema, with names such as
// "/pluginv2.Resource/CallResource", so a method added to either service is expected here without
// editing the test. Null implementations are enough, since the methods are only registered and
// never called.
TEST(ServingTest, PluginSetRecordsTheMethodsTheSchemaNames) {
  grpcplugin::ResourceGRPCPlugin resource(nullptr);
  grpcplugin::DiagnosticsGRPCPlugin diagnostics(nullptr);
  grpc::ServerBuilder builder;
  grpcplugin::ServiceRegistry served;
  ASSERT_FALSE(resource.GRPCServer(nullptr, builder, served));
  ASSERT_FALSE(diagnostics.GRPCServer(nullptr, builder, served));
  std::vector<std::string> want;
  const auto* schema = pluginv2::CallResourceRequest::descriptor()->file();
  for (const char* name : {"Resource", "Diagnostics"}) {
    const auto* service = schema->FindServiceByName(name);
    ASSERT_TRUE(service) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      want.push_back("/" + service->full_name() + "/" + service->method(i)->name());
    }
  }
  // The lists are compared element by element, so Methods() has to return its names in sorted
  // order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(served.Methods(), want);
}

TEST(ServingTest, HealthCheckIsOk) {
  std::shared_ptr<http::Router> router;
  Served s(AppOpts(router));
  auto stub = pluginv2::Diagnostics::NewStub(s.channel());
  grpc::ClientContext ctx;
  pluginv2::CheckHealthRequest req;
  (*req.mutable_headers())["x"] = "y";
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(stub->CheckHealth(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(resp.message(), "");
  EXPECT_EQ(resp.jsondetails(), "");
  // Two bytes are one for the field tag and one for the status value, so no other field was put on
  // the wire.
  EXPECT_EQ(resp.ByteSizeLong(), 2u);
}

TEST(ServingTest, FaultFailsOnlyThatCall) {
  auto capture = std::make_shared<testing_support::CaptureLogger>();
  // Swapped before the server starts, so the fault is logged to the capture. The previous logger
  // returns before the lines are inspected.
  auto previous = log::SetDefaultLogger(capture);
  Served s(HandlerOpts([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/boom") throw std::runtime_error("kaboom");
    w.Write("fine");
  }));
  std::string before = CollectMetrics(s.channel());
  std::vector<pluginv2::CallResourceResponse> msgs;
  grpc::Status st = s.Call("GET", "/boom", "", &msgs);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: kaboom");
  EXPECT_TRUE(msgs.empty());
  msgs.clear();
  ASSERT_TRUE(s.Call("GET", "/ok", "", &msgs).ok());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body(), "fine");
  log::SetDefaultLogger(previous);

  auto lines = capture->lines();
  // Exactly one line: the fault is logged once, and the successful call adds none to the capture.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "panic triggered");
  // The arguments alternate between key and value, hence four entries for "error" and "stack".
  ASSERT_EQ(lines[0].args.size(), 4u);
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[0]), "error");
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[1]), "kaboom");
  EXPECT_EQ(testing_support::CaptureLogger::Text(lines[0].args[2]), "stack");
  // The stack is where the fault was thrown, inside the handler.
  EXPECT_NE(testing_support::CaptureLogger::Text(lines[0].args[3]).find("httpResourceHandler"),
            std::string::npos)
      << testing_support::CaptureLogger::Text(lines[0].args[3]);

  std::string after = CollectMetrics(s.channel());
  const std::string unknown =
      R"(grpc_server_handled_total{grpc_code="Unknown",grpc_method="CallResource",grpc_service="pluginv2.Resource",grpc_type="server_stream"})";
  // Counters are compared as differences, so counts from earlier calls do not matter. A series
  // that has not appeared yet gives -1, which max turns into 0; otherwise the first fault would
  // count as 1 - (-1) = 2.
  EXPECT_EQ(Sample(after, unknown) - std::max(0.0, Sample(before, unknown)), 1);
}

TEST(ServingTest, MessageCounts) {
  Served s(HandlerOpts([](http::ResponseWriter& w, http::Request&) {
    for (const char* piece : {"1", "2", "3"}) {
      w.Write(piece);
      dynamic_cast<http::Flusher&>(w).Flush();
    }
  }));
  const std::string labels =
      R"({grpc_method="CallResource",grpc_service="pluginv2.Resource",grpc_type="server_stream"})";
  const std::string ok =
      R"(grpc_server_handled_total{grpc_code="OK",grpc_method="CallResource",grpc_service="pluginv2.Resource",grpc_type="server_stream"})";
  // Treats a series that is not there yet as zero, so a difference from before its first use is
  // right.
  auto value = [&](const std::string& payload, const std::string& series) {
    return std::max(0.0, Sample(payload, series));
  };
  std::string before = CollectMetrics(s.channel());
  std::vector<pluginv2::CallResourceResponse> msgs;
  ASSERT_TRUE(s.Call("GET", "/", "", &msgs).ok());
  // Three flushes give three messages. Nothing is left after the last flush, so the end of the
  // handler must not add an empty fourth, and the sent counter below must rise by exactly 3.
  ASSERT_EQ(msgs.size(), 3u);
  std::string after = CollectMetrics(s.channel());
  EXPECT_EQ(value(after, "grpc_server_started_total" + labels) -
                value(before, "grpc_server_started_total" + labels),
            1);
  EXPECT_EQ(value(after, "grpc_server_msg_received_total" + labels) -
                value(before, "grpc_server_msg_received_total" + labels),
            1);
  EXPECT_EQ(value(after, "grpc_server_msg_sent_total" + labels) -
                value(before, "grpc_server_msg_sent_total" + labels),
            3);
  EXPECT_EQ(value(after, ok) - value(before, ok), 1);
  // Taken without a value from before, so earlier calls may have added to it; only a lower bound
  // can be checked.
  EXPECT_GE(value(after, "grpc_server_handling_seconds_count" + labels), 1);
}

TEST(ServingTest, MetricsPayload) {
  std::shared_ptr<http::Router> router;
  Served s(AppOpts(router));
  std::string payload = CollectMetrics(s.channel());
  ASSERT_FALSE(payload.empty());
  auto parsed = platform::metrics::testing::ParseText(payload);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(payload.back(), '\n');
  for (const char* family : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_start_time_seconds"}) {
    EXPECT_NE(payload.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  // The collection call itself is counted as started before the payload is
  // gathered; its handled series is not there yet.
  EXPECT_GE(
      Sample(
          payload,
          R"(grpc_server_started_total{grpc_method="CollectMetrics",grpc_service="pluginv2.Diagnostics",grpc_type="unary"})"),
      1);
  EXPECT_EQ(payload.find("plugins_datasource"), std::string::npos);
  EXPECT_EQ(payload.find("halvern_secure_socks"), std::string::npos);
  // AppOpts sets no data handler, so no series may name that service.
  EXPECT_EQ(payload.find("grpc_service=\"pluginv2.Data\""), std::string::npos);
}

TEST(ServingTest, CancelledCallCancelsTheHandlerContext) {
  // The handler waits on its context and nothing else, so it can only end
  // when the host's cancellation reaches that context.
  std::promise<void> started;
  std::promise<base::Error> ended;
  Served s(HandlerOpts([&](http::ResponseWriter& w, http::Request& r) {
    started.set_value();
    r.context.WaitDone();
    // Err is read after the wait has ended and passed to the test through the promise, which also
    // orders the handler's thread before the test's read.
    ended.set_value(r.context.Err());
    w.WriteHeader(499);
  }));
  auto stub = pluginv2::Resource::NewStub(s.channel());
  grpc::ClientContext ctx;
  pluginv2::CallResourceRequest req;
  req.set_path("/");
  auto reader = stub->CallResource(&ctx, req);
  // Cancelling before the handler runs could end the call without ever reaching it, and ended
  // would then never be set.
  started.get_future().wait();
  ctx.TryCancel();
  pluginv2::CallResourceResponse resp;
  while (reader->Read(&resp)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The bound only keeps a broken build from hanging the suite.
  auto err = ended.get_future();
  ASSERT_EQ(err.wait_for(60s), std::future_status::ready) << "the handler's context stayed live";
  EXPECT_TRUE(base::Is(err.get(), base::Canceled()));
}

TEST(ServingTest, StoppingTheServerEndsCallsThatWait) {
  // Stopping waits for the calls being served, so it returns only once the
  // stop has reached the context of a handler that waits on nothing else.
  std::promise<void> started;
  std::promise<base::Error> ended;
  // Held by pointer so the server can be stopped in the middle of the test, while the stub and
  // reader, which share the channel, stay usable.
  auto s = std::make_unique<Served>(HandlerOpts([&](http::ResponseWriter& w, http::Request& r) {
    started.set_value();
    r.context.WaitDone();
    ended.set_value(r.context.Err());
    w.WriteHeader(499);
  }));
  auto stub = pluginv2::Resource::NewStub(s->channel());
  grpc::ClientContext ctx;
  pluginv2::CallResourceRequest req;
  req.set_path("/");
  auto reader = stub->CallResource(&ctx, req);
  started.get_future().wait();
  // Runs the destructor, which calls Stop and then Wait while the handler is still blocked on its
  // context.
  s.reset();
  auto err = ended.get_future();
  // A zero wait is deliberate: the handler must already have finished when the reset returned, not
  // some time later.
  ASSERT_EQ(err.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(base::Is(err.get(), base::Canceled()));
  pluginv2::CallResourceResponse resp;
  while (reader->Read(&resp)) {
  }
  // The client may see the stop under more than one code, so the check asks only that the call did
  // not succeed.
  EXPECT_NE(reader->Finish().error_code(), grpc::StatusCode::OK);
}

// Runs in a fresh process, where no host-call thread is idle yet: the start
// of the call's thread is refused, and the call fails with
// RESOURCE_EXHAUSTED, sending nothing, instead of ending the process; the
// next call gets a thread. Failures are exit statuses.
[[noreturn]] void ResourceCallWithoutAThread() {
  // The checks run in a lambda so that the server is stopped and destroyed before the process
  // exits; std::_Exit runs no destructors of its own. Each failed check returns its own number, 2
  // to 5, which tells from the exit status which one broke.
  int status = [] {
    Served s(HandlerOpts([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }));
    std::vector<pluginv2::CallResourceResponse> msgs;
    // Armed only after the server is up, so the refused start is the one for the call's thread and
    // not one of the server's own. Setting it back to 0 afterwards leaves no failure pending for
    // the second call.
    base::FailNextThreadStartsForTesting(1);
    grpc::Status refused = s.Call("GET", "/", "", &msgs);
    base::FailNextThreadStartsForTesting(0);
    if (refused.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return 2;
    if (refused.error_message().find("cannot start a thread") == std::string::npos) return 3;
    if (!msgs.empty()) return 4;
    // msgs was just checked to be empty, so a size of 1 counts the second call alone.
    if (!s.Call("GET", "/", "", &msgs).ok() || msgs.size() != 1) return 5;
    return 0;
  }();
  std::_Exit(status);
}

TEST(ServingDeathTest, AResourceCallThatGetsNoThreadFailsWithResourceExhausted) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // gives the fresh process this check needs, without threads left idle by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ResourceCallWithoutAThread(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace runtime::backend
