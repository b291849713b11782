// The housekeeping services served in process on a Unix socket and called
// through the generated client stubs.
#include "runtime/backend/grpcplugin/housekeeping/housekeeping.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/thread.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "runtime/backend/grpcplugin/housekeeping/health.h"
#include "testing/capture_logger.h"

namespace runtime::backend::grpcplugin::housekeeping {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testing_support::CaptureLogger;

std::string SocketPath() {
  static std::atomic<int> n{0};
  return "/tmp/nimbrel-housekeeping-" + std::to_string(getpid()) + "-" + std::to_string(n++) +
         ".sock";
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() { CloseWrite(); }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  void Write(const std::string& s) {
    ASSERT_EQ(write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  }
  // The read end goes to the forwarder, which closes it.
  int TakeRead() { return std::exchange(fds[0], -1); }
  int fds[2] = {-1, -1};
};

// Housekeeping registered on a server of its own, as the serving layer does,
// with pluginv2.Resource recorded as served beside it.
class Served {
 public:
  explicit Served(int stdout_fd = -1, int stderr_fd = -1)
      : path_(SocketPath()),
        logger_(std::make_shared<CaptureLogger>()),
        hk_(
            logger_, [this] { shutdowns_++; }, base::UniqueFd(stdout_fd),
            base::UniqueFd(stderr_fd)) {
    base::Error err = hk_.Register(setup_);
    EXPECT_FALSE(err) << err.Message();
    pluginv2::CallResourceRequest::descriptor();  // links the plugin protocol's schema in
    setup_.served->Add(*google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        "pluginv2.Resource"));
    setup_.builder.AddListeningPort("unix://" + path_, setup_.credentials);
    server_ = setup_.builder.BuildAndStart();
    EXPECT_TRUE(server_);
    EXPECT_FALSE(hk_.Start());
    channel_ = grpc::CreateChannel("unix://" + path_, grpc::InsecureChannelCredentials());
  }
  ~Served() {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    unlink(path_.c_str());
  }

  std::shared_ptr<grpc::Channel> channel() { return channel_; }
  Housekeeping& hk() { return hk_; }
  CaptureLogger& logger() { return *logger_; }
  int shutdowns() const { return shutdowns_; }

 private:
  std::string path_;
  std::shared_ptr<CaptureLogger> logger_;
  std::atomic<int> shutdowns_{0};
  ServerSetup setup_;
  Housekeeping hk_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The methods of the recorded services as the schema names them.
std::vector<std::string> SchemaMethods(const ServiceRegistry& served) {
  std::vector<std::string> paths;
  for (const auto& name : served.Services()) {
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    if (!service) {
      ADD_FAILURE() << "no schema for " << name;
      continue;
    }
    for (int i = 0; i < service->method_count(); ++i) {
      paths.push_back("/" + name + "/" + service->method(i)->name());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(HousekeepingTest, RecordsTheMethodsTheSchemaNames) {
  // Links in the schemas the services are read from.
  grpc::health::v1::HealthCheckRequest::descriptor();
  grpc::reflection::v1::ServerReflectionRequest::descriptor();
  grpc::reflection::v1alpha::ServerReflectionRequest::descriptor();
  plugin::ConnInfo::descriptor();
  plugin::StdioData::descriptor();
  plugin::Empty::descriptor();
  Housekeeping hk(
      std::make_shared<CaptureLogger>(), [] {}, base::UniqueFd(), base::UniqueFd());
  ServerSetup setup;
  ASSERT_FALSE(hk.Register(setup));
  EXPECT_EQ(setup.served->Methods(), SchemaMethods(*setup.served));
  EXPECT_EQ(setup.served->Services().size(), 6u);
}

template <class Cond>
bool WaitFor(Cond cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(2ms);
  return cond();
}

TEST(HealthTest, CheckKnowsPluginAndTheServer) {
  Served s;
  auto stub = grpc::health::v1::Health::NewStub(s.channel());
  struct Case {
    std::string service;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"plugin", grpc::StatusCode::OK, ""},
      {"", grpc::StatusCode::OK, ""},
      {"pluginv2.Resource", grpc::StatusCode::NOT_FOUND, "unknown service"},
      {"Plugin", grpc::StatusCode::NOT_FOUND, "unknown service"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(c.service);
    HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.service;
    EXPECT_EQ(st.error_message(), c.message) << c.service;
    if (st.ok()) {
      EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING) << c.service;
    }
  }
}

TEST(HealthTest, WatchSendsCurrentStatusThenChanges) {
  Served s;
  auto stub = grpc::health::v1::Health::NewStub(s.channel());
  struct Case {
    std::string service;
    HealthCheckResponse::ServingStatus first;
    HealthCheckResponse::ServingStatus then;
  } cases[] = {
      {"plugin", HealthCheckResponse::SERVING, HealthCheckResponse::NOT_SERVING},
      {"", HealthCheckResponse::SERVING, HealthCheckResponse::NOT_SERVING},
      {"other", HealthCheckResponse::SERVICE_UNKNOWN, HealthCheckResponse::SERVING},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(c.service);
    auto reader = stub->Watch(&ctx, req);
    HealthCheckResponse resp;
    ASSERT_TRUE(reader->Read(&resp)) << c.service;
    EXPECT_EQ(resp.status(), c.first) << c.service;
    // Setting the same status again is no change and sends nothing.
    s.hk().health().SetServingStatus(c.service, c.first);
    s.hk().health().SetServingStatus(c.service, c.then);
    ASSERT_TRUE(reader->Read(&resp)) << c.service;
    EXPECT_EQ(resp.status(), c.then) << c.service;
    // The stream stays open until the client ends it.
    ctx.TryCancel();
    EXPECT_FALSE(reader->Read(&resp));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The Check of a name that became known answers it.
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("other");
  HealthCheckResponse resp;
  ASSERT_TRUE(stub->Check(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
}

// Both protocol versions behave the same; the tests run once per version.
template <class Service, class Request, class Response>
struct ReflectionVersion {
  using Stub = typename Service::Stub;
  using Req = Request;
  using Resp = Response;
  static std::unique_ptr<Stub> NewStub(std::shared_ptr<grpc::Channel> ch) {
    return Service::NewStub(ch);
  }
};
using ReflectionV1 = ReflectionVersion<grpc::reflection::v1::ServerReflection,
                                       grpc::reflection::v1::ServerReflectionRequest,
                                       grpc::reflection::v1::ServerReflectionResponse>;
using ReflectionV1Alpha = ReflectionVersion<grpc::reflection::v1alpha::ServerReflection,
                                            grpc::reflection::v1alpha::ServerReflectionRequest,
                                            grpc::reflection::v1alpha::ServerReflectionResponse>;

template <class V>
class ReflectionTest : public ::testing::Test {
 protected:
  // Answers to the requests, sent one after the other on one stream.
  std::vector<typename V::Resp> Ask(const std::vector<typename V::Req>& requests) {
    auto stub = V::NewStub(s_.channel());
    grpc::ClientContext ctx;
    auto stream = stub->ServerReflectionInfo(&ctx);
    std::vector<typename V::Resp> out;
    for (const auto& req : requests) {
      EXPECT_TRUE(stream->Write(req));
      typename V::Resp resp;
      EXPECT_TRUE(stream->Read(&resp));
      out.push_back(resp);
    }
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
    return out;
  }

  static std::vector<std::string> FileNames(const typename V::Resp& resp) {
    std::vector<std::string> names;
    for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto proto;
      EXPECT_TRUE(proto.ParseFromString(bytes));
      names.push_back(proto.name());
    }
    return names;
  }

  Served s_;
};
using Versions = ::testing::Types<ReflectionV1, ReflectionV1Alpha>;
TYPED_TEST_SUITE(ReflectionTest, Versions);

TYPED_TEST(ReflectionTest, ListsEveryRegisteredService) {
  typename TypeParam::Req req;
  req.set_host("localhost");
  req.set_list_services("");
  auto answers = this->Ask({req});
  std::vector<std::string> names;
  for (const auto& svc : answers[0].list_services_response().service()) names.push_back(svc.name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                       "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
                       "plugin.GRPCController", "plugin.GRPCStdio", "pluginv2.Resource"}));
  EXPECT_EQ(answers[0].valid_host(), "localhost");
  EXPECT_EQ(answers[0].original_request().list_services(), "");
}

TYPED_TEST(ReflectionTest, FilesWithTheirDependencies) {
  using Req = typename TypeParam::Req;
  struct Case {
    Req req;
    std::vector<std::string> files;  // empty: NOT_FOUND expected
  };
  std::vector<Case> cases(7);
  cases[0].req.set_file_containing_symbol("pluginv2.Resource");
  cases[0].files = {"backend.proto"};
  cases[1].req.set_file_containing_symbol("pluginv2.Resource.CallResource");
  cases[1].files = {"backend.proto"};
  cases[2].req.set_file_containing_symbol("plugin.StdioData.Channel");
  cases[2].files = {"plugin/grpc_stdio.proto", "google/protobuf/empty.proto"};
  cases[3].req.set_file_by_filename("plugin/grpc_broker.proto");
  cases[3].files = {"plugin/grpc_broker.proto"};
  cases[4].req.set_file_containing_symbol("pluginv2.NoSuchThing");
  cases[5].req.set_file_by_filename("no/such.proto");
  cases[6].req.mutable_file_containing_extension()->set_containing_type("plugin.ConnInfo");
  cases[6].req.mutable_file_containing_extension()->set_extension_number(100);

  std::vector<Req> requests;
  for (const auto& c : cases) requests.push_back(c.req);
  auto answers = this->Ask(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& a = answers[i];
    EXPECT_EQ(a.original_request().SerializeAsString(), cases[i].req.SerializeAsString()) << i;
    if (cases[i].files.empty()) {
      EXPECT_TRUE(a.has_error_response()) << i;
      EXPECT_EQ(a.error_response().error_code(), 5) << i;
      continue;
    }
    EXPECT_EQ(this->FileNames(a), cases[i].files) << i;
  }
}

TYPED_TEST(ReflectionTest, ExtensionNumbersOfType) {
  using Req = typename TypeParam::Req;
  Req known, unknown;
  known.set_all_extension_numbers_of_type("plugin.ConnInfo");
  unknown.set_all_extension_numbers_of_type("plugin.Nothing");
  auto answers = this->Ask({known, unknown});
  EXPECT_EQ(answers[0].all_extension_numbers_response().base_type_name(), "plugin.ConnInfo");
  EXPECT_EQ(answers[0].all_extension_numbers_response().extension_number_size(), 0);
  EXPECT_EQ(answers[1].error_response().error_code(), 5);
}

TEST(ControllerTest, ShutdownAnswersAndCallsBackOnce) {
  Served s;
  auto stub = plugin::GRPCController::NewStub(s.channel());
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    plugin::Empty req, resp;
    EXPECT_TRUE(stub->Shutdown(&ctx, req, &resp).ok());
  }
  EXPECT_TRUE(WaitFor([&] { return s.shutdowns() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.shutdowns(), 1);
}

// Every housekeeping call that runs on a thread of its own fails with
// RESOURCE_EXHAUSTED when it cannot get one, instead of ending the process;
// the host may call again.
TEST(HousekeepingTest, ACallThatGetsNoThreadFailsWithResourceExhausted) {
  Served s;
  auto health = grpc::health::v1::Health::NewStub(s.channel());
  auto reflection = grpc::reflection::v1::ServerReflection::NewStub(s.channel());
  auto reflection_alpha = grpc::reflection::v1alpha::ServerReflection::NewStub(s.channel());
  auto broker = plugin::GRPCBroker::NewStub(s.channel());
  auto stdio = plugin::GRPCStdio::NewStub(s.channel());
  auto controller = plugin::GRPCController::NewStub(s.channel());
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext&)> call;
  } cases[] = {
      {"health watch",
       [&](grpc::ClientContext& ctx) {
         auto reader = health->Watch(&ctx, HealthCheckRequest());
         HealthCheckResponse resp;
         while (reader->Read(&resp)) {
         }
         return reader->Finish();
       }},
      {"reflection",
       [&](grpc::ClientContext& ctx) {
         auto stream = reflection->ServerReflectionInfo(&ctx);
         stream->WritesDone();
         grpc::reflection::v1::ServerReflectionResponse resp;
         while (stream->Read(&resp)) {
         }
         return stream->Finish();
       }},
      {"reflection v1alpha",
       [&](grpc::ClientContext& ctx) {
         auto stream = reflection_alpha->ServerReflectionInfo(&ctx);
         stream->WritesDone();
         grpc::reflection::v1alpha::ServerReflectionResponse resp;
         while (stream->Read(&resp)) {
         }
         return stream->Finish();
       }},
      {"broker",
       [&](grpc::ClientContext& ctx) {
         auto stream = broker->StartStream(&ctx);
         stream->WritesDone();
         plugin::ConnInfo in;
         while (stream->Read(&in)) {
         }
         return stream->Finish();
       }},
      {"stdio",
       [&](grpc::ClientContext& ctx) {
         auto reader = stdio->StreamStdio(&ctx, google::protobuf::Empty());
         plugin::StdioData msg;
         while (reader->Read(&msg)) {
         }
         return reader->Finish();
       }},
      {"controller",
       [&](grpc::ClientContext& ctx) {
         plugin::Empty req, resp;
         return controller->Shutdown(&ctx, req, &resp);
       }},
  };
  // The call's deadline needs the timer thread: it runs before any start is
  // refused, so the one refusal falls on the call's own thread.
  (void)base::WithTimeout(base::Context::Background(), 1s);
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);  // only catches a hang
    base::FailNextThreadStartsForTesting(1);
    grpc::Status st = c.call(ctx);
    base::FailNextThreadStartsForTesting(0);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c.name;
    EXPECT_NE(st.error_message().find("cannot start a thread"), std::string::npos)
        << c.name << ": " << st.error_message();
  }
  // The refused Shutdown did not count: asked again, the server shuts down.
  EXPECT_EQ(s.shutdowns(), 0);
  grpc::ClientContext ctx;
  plugin::Empty req, resp;
  EXPECT_TRUE(controller->Shutdown(&ctx, req, &resp).ok());
  EXPECT_TRUE(WaitFor([&] { return s.shutdowns() == 1; }));
}

// Reads StdioData until `bytes` bytes arrived, per channel.
std::map<int, std::string> ReadStdio(grpc::ClientReader<plugin::StdioData>& reader, size_t bytes,
                                     std::vector<size_t>* sizes = nullptr) {
  std::map<int, std::string> got;
  size_t total = 0;
  plugin::StdioData msg;
  while (total < bytes && reader.Read(&msg)) {
    got[msg.channel()] += msg.data();
    total += msg.data().size();
    if (sizes) sizes->push_back(msg.data().size());
  }
  return got;
}

TEST(StdioTest, ForwardsEachPipeOnItsChannelThenLogsEof) {
  Pipe out, err;
  Served s(out.TakeRead(), err.TakeRead());
  auto stub = plugin::GRPCStdio::NewStub(s.channel());
  grpc::ClientContext ctx;
  auto reader = stub->StreamStdio(&ctx, google::protobuf::Empty());

  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  out.Write("hello\n");
  err.Write("oops\n");
  out.Write(big);
  std::vector<size_t> sizes;
  auto got = ReadStdio(*reader, 6 + 5 + big.size(), &sizes);
  EXPECT_EQ(got[plugin::StdioData::STDOUT], "hello\n" + big);
  EXPECT_EQ(got[plugin::StdioData::STDERR], "oops\n");
  for (size_t n : sizes) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 1024u);
  }

  out.CloseWrite();
  err.CloseWrite();
  auto eofs = [&] {
    int n = 0;
    for (const auto& line : s.logger().lines()) {
      if (line.message == "stdio EOF, exiting copy loop") {
        EXPECT_EQ(line.level, runtime::log::Level::kDebug);
        EXPECT_TRUE(line.args.empty());
        ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return eofs() == 2; }));
  ctx.TryCancel();
}

TEST(StdioTest, ReadErrorIsLoggedAndStopsThatPipeOnly) {
  Pipe out;
  // Reading a directory fails at once, unlike reading a pipe.
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Served s(out.TakeRead(), dir);
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& line : s.logger().lines()) {
      if (line.message == "error copying stdio data, stopping copy") {
        EXPECT_EQ(line.level, runtime::log::Level::kWarn);
        EXPECT_EQ(line.args.size(), 2u);
        if (line.args.size() == 2) {
          EXPECT_EQ(CaptureLogger::Text(line.args[0]), "err");
          EXPECT_NE(CaptureLogger::Text(line.args[1]), "");
        }
        return true;
      }
    }
    return false;
  }));
  auto stub = plugin::GRPCStdio::NewStub(s.channel());
  grpc::ClientContext ctx;
  auto reader = stub->StreamStdio(&ctx, google::protobuf::Empty());
  out.Write("still here");
  auto got = ReadStdio(*reader, 10);
  EXPECT_EQ(got[plugin::StdioData::STDOUT], "still here");
  ctx.TryCancel();
}

TEST(StdioTest, ConcurrentStreamsShareThePiecesWithoutDuplicates) {
  Pipe out;
  Served s(out.TakeRead(), -1);
  auto stub = plugin::GRPCStdio::NewStub(s.channel());
  grpc::ClientContext ctx1, ctx2;
  auto r1 = stub->StreamStdio(&ctx1, google::protobuf::Empty());
  auto r2 = stub->StreamStdio(&ctx2, google::protobuf::Empty());

  std::atomic<size_t> total{0};
  std::string all_written;
  std::mutex mu;
  std::string all_read;
  auto drain = [&](grpc::ClientReader<plugin::StdioData>& r) {
    plugin::StdioData msg;
    while (r.Read(&msg)) {
      std::lock_guard lock(mu);
      all_read += msg.data();
      total += msg.data().size();
    }
  };
  std::thread t1([&] { drain(*r1); });
  std::thread t2([&] { drain(*r2); });
  for (int i = 0; i < 200; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    all_written += line;
    out.Write(line);
  }
  EXPECT_TRUE(WaitFor([&] { return total.load() >= all_written.size(); }));
  std::this_thread::sleep_for(20ms);
  ctx1.TryCancel();
  ctx2.TryCancel();
  t1.join();
  t2.join();
  // Every byte once: the same multiset of bytes as written, in total.
  std::string a = all_read, b = all_written;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b);
  r1->Finish();
  r2->Finish();
}

TEST(BrokerStreamTest, StaysOpenUntilTheClientEndsOrTheBrokerCloses) {
  Served s;
  auto stub = plugin::GRPCBroker::NewStub(s.channel());
  {
    grpc::ClientContext ctx;
    auto stream = stub->StartStream(&ctx);
    plugin::ConnInfo info;
    info.set_service_id(3);
    info.set_network("unix");
    info.set_address("/tmp/x");
    EXPECT_TRUE(stream->Write(info));
    stream->WritesDone();
    plugin::ConnInfo in;
    EXPECT_FALSE(stream->Read(&in));
    EXPECT_TRUE(stream->Finish().ok());
  }
  grpc::ClientContext ctx;
  auto stream = stub->StartStream(&ctx);
  plugin::ConnInfo knock;
  knock.set_service_id(4);
  knock.mutable_knock()->set_knock(true);
  EXPECT_TRUE(stream->Write(knock));
  auto done = std::async(std::launch::async, [&] {
    plugin::ConnInfo in;
    while (stream->Read(&in)) {
    }
    return stream->Finish();
  });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  s.hk().Close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  grpc::Status st = done.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "broker closed");
}

}  // namespace
}  // namespace runtime::backend::grpcplugin::housekeeping
