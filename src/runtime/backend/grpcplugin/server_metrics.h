// Per-call metrics of the gRPC server: five families in the process-wide
// registry, fed by a server interceptor that sees every call of a served
// method.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "runtime/backend/grpcplugin/service_registry.h"

namespace runtime::backend::grpcplugin {

struct ServerMetrics {
  std::shared_ptr<platform::metrics::CounterVec> started;
  std::shared_ptr<platform::metrics::CounterVec> handled;
  std::shared_ptr<platform::metrics::CounterVec> msg_received;
  std::shared_ptr<platform::metrics::CounterVec> msg_sent;
  std::shared_ptr<platform::metrics::HistogramVec> handling_seconds;
};

// The families, registered in the default registry on first use.
const ServerMetrics& ProcessServerMetrics();
// Fresh families registered in `registry` (Registry::NewOrDetached).
ServerMetrics NewServerMetrics(platform::metrics::Registry& registry);

// The series of one served method: looked up once, on its first call.
struct MethodSeries;

// Creates the metrics interceptor of every call whose method `served` knows.
class MetricsInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  MetricsInterceptorFactory(const ServerMetrics& metrics,
                            std::shared_ptr<const ServiceRegistry> served);
  ~MetricsInterceptorFactory() override;
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  // The method's series; null for a method nobody serves.
  MethodSeries* SeriesOf(const grpc::experimental::ServerRpcInfo& info);

  const ServerMetrics& metrics_;
  std::shared_ptr<const ServiceRegistry> served_;
  std::mutex mu_;
  // Keyed by method path. Entries are never removed, so the interceptors
  // keep plain pointers.
  std::map<std::string, std::unique_ptr<MethodSeries>, std::less<>> methods_;
};

}  // namespace runtime::backend::grpcplugin
