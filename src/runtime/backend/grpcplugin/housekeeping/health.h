// The standard gRPC health-checking service, answering from a table of
// statuses that the serving layer may change while serving.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "grpc/health/v1/health.grpc.pb.h"

namespace runtime::backend::grpcplugin::housekeeping {

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // The empty name (the server as a whole) is SERVING from the start.
  HealthService();

  // Sets the status of one service name; every Watch of it sees the change.
  void SetServingStatus(std::string_view service, ServingStatus status);

  // Check answers the status of a known name and fails with NOT_FOUND
  // "unknown service" for any other.
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  // Watch sends the current status (SERVICE_UNKNOWN for an unknown name), then
  // every change, until the call ends.
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* ctx,
      const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  // The status a Watch of `service` reports; the lock is held.
  ServingStatus WatchedStatus(const std::string& service) const;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, ServingStatus, std::less<>> statuses_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping
