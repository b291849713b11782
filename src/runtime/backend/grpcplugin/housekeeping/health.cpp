/*
 * Answers health queries from a mutex-guarded map of service names to statuses. Check reads the
 * map once, while each Watch runs a loop on its own thread that sleeps on a shared condition
 * variable until its name's status differs from the last one sent. Setting a status wakes every
 * watcher, and each decides for itself whether it has anything to send.
 */
#include "runtime/backend/grpcplugin/housekeeping/health.h"

#include "runtime/backend/grpcplugin/threaded_reactor.h"

namespace runtime::backend::grpcplugin::housekeeping {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(std::string_view service, ServingStatus status) {
  std::lock_guard lock(mu_);
  statuses_[std::string(service)] = status;
  changed_.notify_all();
}

// The caller must hold the mutex. A missing name is a status here, not an error, so a watch can
// begin before the name is registered.
HealthService::ServingStatus HealthService::WatchedStatus(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* ctx,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  std::lock_guard lock(mu_);
  auto it = statuses_.find(request->service());
  if (it == statuses_.end()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(it->second);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* ctx, const HealthCheckRequest* request) {
  using Reactor = ThreadedStream<HealthCheckResponse>;
  // The lambda captures this by value, so the thread has its own copy of the name and does not
  // depend on the request.
  const std::string& service = request->service();
  return new Reactor(ctx, NamedThread("health-watch"), [this, service](Reactor& call) {
    // Wakes the wait below when the call ends. Declared before the lock is
    // taken so that it is removed only after the lock is released.
    base::DoneRegistration reg = call.context().OnDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    bool first = true;
    ServingStatus last = HealthCheckResponse::UNKNOWN;
    for (;;) {
      // The first flag forces an initial message even if the stored status equals the UNKNOWN that
      // `last` starts with.
      changed_.wait(
          lock, [&] { return first || call.context().Done() || WatchedStatus(service) != last; });
      if (call.context().Done()) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      }
      first = false;
      last = WatchedStatus(service);
      HealthCheckResponse response;
      response.set_status(last);
      // Writing blocks, so the lock is released to let status changes and other calls proceed.
      // Changes made meanwhile are compared with `last` afterwards: SERVING to NOT_SERVING and
      // back during one write sends nothing more.
      lock.unlock();
      bool ok = call.Write(response);
      lock.lock();
      if (!ok) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    }
  });
}

}  // namespace runtime::backend::grpcplugin::housekeeping
