// The floor for the plugin's resource-call round trip: a bare gRPC server on
// a Unix socket that answers every CallResource with one fixed message of a
// given body size and does nothing else (no router, adapters, interceptors or
// metrics). plugin-host's load mode drives it with --attach.
//
// By default the handler is gRPC's synchronous API (a pool of threads that
// poll and answer in place, the cheapest per call); with "callback" it is the
// callback API the plugin serves with (one write with the status, the
// reactor freed when the call is done), so a comparison with it counts only
// what the plugin does on top of the same API.
//
// usage: baseline_server SOCKET-PATH BODY-BYTES [callback]
// Prints "ready" on standard output once it listens; runs until killed.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pluginv2/backend.grpc.pb.h"

namespace {

pluginv2::CallResourceResponse Answer(size_t body_size) {
  pluginv2::CallResourceResponse answer;
  answer.set_code(200);
  (*answer.mutable_headers())["Content-Type"].add_values("application/json");
  answer.set_body(std::string(body_size, 'x'));
  return answer;
}

class BaselineResource final : public pluginv2::Resource::Service {
 public:
  explicit BaselineResource(size_t body_size) : answer_(Answer(body_size)) {}

  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest*,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    writer->Write(answer_);
    return grpc::Status::OK;
  }

 private:
  pluginv2::CallResourceResponse answer_;
};

class CallbackBaselineResource final : public pluginv2::Resource::CallbackService {
 public:
  explicit CallbackBaselineResource(size_t body_size) : answer_(Answer(body_size)) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext*, const pluginv2::CallResourceRequest*) override {
    class Reactor final : public grpc::ServerWriteReactor<pluginv2::CallResourceResponse> {
     public:
      explicit Reactor(const pluginv2::CallResourceResponse& answer) {
        StartWriteAndFinish(&answer, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }
    };
    return new Reactor(answer_);
  }

 private:
  const pluginv2::CallResourceResponse answer_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool callback = argc == 4 && std::string(argv[3]) == "callback";
  if (argc != 3 && !callback) {
    std::fprintf(stderr, "usage: baseline_server SOCKET-PATH BODY-BYTES [callback]\n");
    return 2;
  }
  // As the plugin does: the system's Abseil checks every lock of gRPC's
  // mutexes for deadlock cycles unless told not to.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string path = argv[1];
  unlink(path.c_str());
  const size_t body_size = static_cast<size_t>(std::strtoul(argv[2], nullptr, 10));
  std::unique_ptr<grpc::Service> service;
  if (callback) {
    service = std::make_unique<CallbackBaselineResource>(body_size);
  } else {
    service = std::make_unique<BaselineResource>(body_size);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "baseline_server: cannot listen on %s\n", path.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  server->Wait();
}
