#include "runtime/backend/grpcplugin/grpc_server.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/server_posix.h>

#include <chrono>

#include "base/format.h"

namespace runtime::backend::grpcplugin {

PluginSet PluginSetOf(const PluginServeOpts& opts) {
  PluginSet set = opts.ExtraPlugins;
  set["diagnostics"] = std::make_shared<DiagnosticsGRPCPlugin>(opts.DiagnosticsServer);
  if (opts.ResourceServer) {
    set["resource"] = std::make_shared<ResourceGRPCPlugin>(opts.ResourceServer);
  }
  return set;
}

namespace {

// The system's Abseil is built with the mutex deadlock detector on: every
// lock of one of gRPC's mutexes then updates a process-wide lock graph under
// a global lock, and records stack traces. That is a debugging aid for
// Abseil's own users; off here, as in any release build.
void DisableMutexDeadlockDetection() {
  static const bool kDone = [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    return true;
  }();
  (void)kDone;
}

}  // namespace

base::Result<std::unique_ptr<GrpcServer>> GrpcServer::Start(const PluginServeOpts& opts,
                                                            const std::string& address,
                                                            const std::vector<ServerOption>& extra,
                                                            const RegisterFunc& before) {
  DisableMutexDeadlockDetection();
  if (!opts.GRPCServer) return base::Fail(base::Error::New("no gRPC server factory"));
  std::unique_ptr<GrpcServer> s(new GrpcServer());
  s->setup_ = opts.GRPCServer(extra);
  if (before) {
    if (base::Error err = before(*s->setup_)) return base::Fail(err);
  }
  s->plugins_ = PluginSetOf(opts);
  for (auto& [name, plugin] : s->plugins_) {
    if (base::Error err = plugin->GRPCServer(nullptr, s->setup_->builder, *s->setup_->served)) {
      return base::Fail(base::Errorf("error registering %q: %s", name, err));
    }
  }
  s->unknown_ = std::make_unique<UnknownServiceHandler>(s->setup_->served);
  s->setup_->builder.RegisterCallbackGenericService(s->unknown_.get());
  if (!address.empty()) s->setup_->builder.AddListeningPort(address, s->setup_->credentials);
  s->server_ = s->setup_->builder.BuildAndStart();
  if (!s->server_) {
    return base::Fail(base::Error::WithPayload(ListenFailure{}, "failed to listen on " + address));
  }
  return s;
}

void GrpcServer::AddConnection(base::UniqueFd fd) {
  grpc::AddInsecureChannelFromFd(server_.get(), fd.Release());
}

std::vector<std::string> GrpcServer::PluginNames() const {
  std::vector<std::string> names;
  for (const auto& [name, plugin] : plugins_) names.push_back(name);
  return names;
}

void GrpcServer::Stop() {
  // A deadline in the past cancels every call in flight at once.
  server_->Shutdown(std::chrono::system_clock::now());
}

}  // namespace runtime::backend::grpcplugin
