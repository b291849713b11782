// The floor for the plugin's resource-call round trip: a bare gRPC server on
// a Unix socket that answers every CallResource with one fixed message of a
// given body size and does nothing else (no router, adapters, interceptors or
// metrics). plugin-host's load mode drives it with --attach.
//
// usage: baseline_server SOCKET-PATH BODY-BYTES
// Prints "ready" on standard output once it listens; runs until killed.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pluginv2/backend.grpc.pb.h"

namespace {

class BaselineResource final : public pluginv2::Resource::Service {
 public:
  explicit BaselineResource(size_t body_size) {
    answer_.set_code(200);
    (*answer_.mutable_headers())["Content-Type"].add_values("application/json");
    answer_.set_body(std::string(body_size, 'x'));
  }

  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest*,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    writer->Write(answer_);
    return grpc::Status::OK;
  }

 private:
  pluginv2::CallResourceResponse answer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: baseline_server SOCKET-PATH BODY-BYTES\n");
    return 2;
  }
  std::string path = argv[1];
  unlink(path.c_str());
  BaselineResource service(static_cast<size_t>(std::strtoul(argv[2], nullptr, 10)));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "baseline_server: cannot listen on %s\n", path.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  server->Wait();
}
