#include "runtime/backend/grpcplugin/housekeeping/controller.h"

namespace runtime::backend::grpcplugin::housekeeping {

namespace {

// Answers at once and starts the shutdown only when the call is done, so the
// answer has its best chance of reaching the host before the server stops.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ShutdownReactor(std::function<void()> on_done) : on_done_(std::move(on_done)) {
    Finish(grpc::Status::OK);
  }
  void OnDone() override {
    on_done_();
    delete this;
  }

 private:
  std::function<void()> on_done_;
};

}  // namespace

ControllerService::~ControllerService() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  // The callback itself may end up destroying this object.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext*,
                                                      const plugin::Empty*, plugin::Empty*) {
  return new ShutdownReactor([this] { TriggerShutdown(); });
}

void ControllerService::TriggerShutdown() {
  std::lock_guard lock(mu_);
  if (triggered_) return;
  triggered_ = true;
  if (shutdown_) thread_ = std::thread(shutdown_);
}

}  // namespace runtime::backend::grpcplugin::housekeeping
