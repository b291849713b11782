/*
 * Turns a failure to start a call's thread into a gRPC status, and a thread name into a starter
 * that threaded reactors can use.
 */
#include "runtime/backend/grpcplugin/threaded_reactor.h"

#include "base/thread.h"

namespace runtime::backend::grpcplugin {

grpc::Status NoThreadStatus(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message());
}

ThreadStart NamedThread(std::string name) {
  return [name = std::move(name)](std::function<void()> work) {
    return base::StartDetachedThread(name, std::move(work));
  };
}

}  // namespace runtime::backend::grpcplugin
