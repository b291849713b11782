// The controller service: lets the host end serving.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "plugin/grpc_controller.grpc.pb.h"

namespace runtime::backend::grpcplugin::housekeeping {

class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  // `shutdown` stops the server; it runs once, on a thread of this object's
  // own, after the first Shutdown call has been answered: stopping the server
  // waits for every call to finish, this one included. The thread starts
  // with the call, so a call that gets none fails with RESOURCE_EXHAUSTED
  // and the host may ask again.
  explicit ControllerService(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}
  // Waits for the shutdown callback when it is running.
  ~ControllerService() override;

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty* request,
                                     plugin::Empty* response) override;

 private:
  struct Gate;

  std::function<void()> shutdown_;
  std::mutex mu_;
  bool triggered_ = false;
  std::shared_ptr<Gate> gate_;  // opened once the Shutdown call is done
  std::thread thread_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping
