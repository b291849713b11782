// The housekeeping services served beside the plugin protocol: health,
// reflection (v1 and v1alpha), the connection broker, the controller and the
// forwarding of the redirected standard output and standard error.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runtime/backend/grpcplugin/serve_opts.h"
#include "runtime/log/logger.h"

namespace runtime::backend::grpcplugin::housekeeping {

class HealthService;
class ReflectionService;
class ReflectionV1AlphaService;
class Broker;
class BrokerService;
class ControllerService;
class StdioForwarder;
class StdioService;

class Housekeeping {
 public:
  // Stops the server at once and closes the broker. Called on a thread of its
  // own once the controller's Shutdown has been answered, never on a gRPC
  // callback thread, so it may block until the server has stopped.
  using ShutdownFunc = std::function<void()>;

  // `stdout_fd` and `stderr_fd` are the read ends of the pipes that the
  // process's standard output and standard error are redirected into; the
  // object closes them when it is destroyed. Pass none for a pipe that is not
  // forwarded.
  Housekeeping(std::shared_ptr<runtime::log::Logger> logger, ShutdownFunc shutdown,
               base::UniqueFd stdout_fd, base::UniqueFd stderr_fd);
  // Stops the copy tasks and the broker. The server the services were
  // registered on must have been stopped (and its calls finished) first.
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Registers, in this order: health (with "plugin" SERVING), both reflection
  // services, the broker, the controller and the stdio service. Each service
  // is also recorded in setup.served. Call once.
  base::Error Register(ServerSetup& setup);

  // Starts the broker's receive task and the stdio service's copy tasks,
  // once the server runs. Until then broker messages wait in their queue and
  // output in its pipe. The error says a task could not start.
  [[nodiscard]] base::Error Start();

  // Closes the broker: open broker streams end with "broker closed".
  void Close();

  // For the serving layer to change health statuses after registration.
  HealthService& health() { return *health_; }

 private:
  std::shared_ptr<runtime::log::Logger> logger_;
  ShutdownFunc shutdown_;
  std::unique_ptr<StdioForwarder> forwarder_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<ReflectionService> reflection_;
  std::unique_ptr<ReflectionV1AlphaService> reflection_v1alpha_;
  std::unique_ptr<BrokerService> broker_service_;
  std::unique_ptr<ControllerService> controller_;
  std::unique_ptr<StdioService> stdio_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping
