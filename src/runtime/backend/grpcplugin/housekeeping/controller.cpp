#include "runtime/backend/grpcplugin/housekeeping/controller.h"

#include <condition_variable>
#include <optional>

#include "base/thread.h"
#include "runtime/backend/grpcplugin/threaded_reactor.h"

namespace runtime::backend::grpcplugin::housekeeping {

// Holds the shutdown thread until the call that started it is done; a
// service destroyed first lets it go without shutting down.
struct ControllerService::Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> go;

  void Open(bool shut_down) {
    std::lock_guard lock(mu);
    if (!go) go = shut_down;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go.has_value(); });
    return go.value_or(false);
  }
};

namespace {

// Answers at once; `on_done` runs only when the call is done, so the answer
// has its best chance of reaching the host before the server stops.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  ShutdownReactor(const grpc::Status& status, std::function<void()> on_done)
      : on_done_(std::move(on_done)) {
    Finish(status);
  }
  void OnDone() override {
    if (on_done_) on_done_();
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
    if (gate_) gate_->Open(false);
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
  std::lock_guard lock(mu_);
  if (triggered_ || !shutdown_) return new ShutdownReactor(grpc::Status::OK, nullptr);
  auto gate = std::make_shared<Gate>();
  auto started = base::StartThread("shutdown", [this, gate] {
    if (gate->Wait()) shutdown_();
  });
  if (!started) return new ShutdownReactor(NoThreadStatus(started.error()), nullptr);
  triggered_ = true;
  gate_ = gate;
  thread_ = std::move(*started);
  return new ShutdownReactor(grpc::Status::OK, [gate] { gate->Open(true); });
}

}  // namespace runtime::backend::grpcplugin::housekeeping
