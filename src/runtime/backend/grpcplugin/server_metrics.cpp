#include "runtime/backend/grpcplugin/server_metrics.h"

#include <chrono>

#include "platform/metrics/buckets.h"
#include "runtime/status/classify.h"

namespace runtime::backend::grpcplugin {

namespace metrics = platform::metrics;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

base::Result<ServerMetrics> NewServerMetrics(metrics::Registry& registry) {
  const std::vector<std::string> labels = {"grpc_type", "grpc_service", "grpc_method"};
  const std::vector<std::string> handled_labels = {"grpc_type", "grpc_service", "grpc_method",
                                                   "grpc_code"};
  ServerMetrics m;
  auto started = registry.New<metrics::CounterVec>(
      metrics::Opts{.name = "grpc_server_started_total",
                    .help = "Total number of RPCs started on the server."},
      labels);
  if (!started) return base::Fail(started.error());
  m.started = *started;
  auto handled = registry.New<metrics::CounterVec>(
      metrics::Opts{.name = "grpc_server_handled_total",
                    .help = "Total number of RPCs completed on the server, regardless of success "
                            "or failure."},
      handled_labels);
  if (!handled) return base::Fail(handled.error());
  m.handled = *handled;
  auto received = registry.New<metrics::CounterVec>(
      metrics::Opts{.name = "grpc_server_msg_received_total",
                    .help = "Total number of RPC stream messages received on the server."},
      labels);
  if (!received) return base::Fail(received.error());
  m.msg_received = *received;
  auto sent = registry.New<metrics::CounterVec>(
      metrics::Opts{.name = "grpc_server_msg_sent_total",
                    .help = "Total number of gRPC stream messages sent by the server."},
      labels);
  if (!sent) return base::Fail(sent.error());
  m.msg_sent = *sent;
  auto seconds = registry.New<metrics::HistogramVec>(
      metrics::HistogramOpts{.name = "grpc_server_handling_seconds",
                             .help =
                                 "Histogram of response latency (seconds) of gRPC that had been "
                                 "application-level handled by the server.",
                             .buckets = metrics::DefaultBuckets()},
      labels);
  if (!seconds) return base::Fail(seconds.error());
  m.handling_seconds = *seconds;
  return m;
}

const ServerMetrics& ProcessServerMetrics() {
  static const ServerMetrics kMetrics = [] {
    auto m = NewServerMetrics(metrics::DefaultRegistry());
    // Registration fails only on a name clash, which would be a programming
    // error; the interceptor then counts into detached series.
    return m ? *m : ServerMetrics{};
  }();
  return kMetrics;
}

namespace {

std::string_view TypeLabel(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    default:
      return "bidi_stream";
  }
}

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(const ServerMetrics& m, ServerRpcInfo* info)
      : m_(m),
        unary_(info->type() == ServerRpcInfo::Type::UNARY),
        start_(std::chrono::steady_clock::now()) {
    type_ = TypeLabel(info->type());
    auto [service, method] = SplitMethodName(info->method());
    service_ = std::move(service);
    method_ = std::move(method);
    if (m_.started) m_.started->WithLabelValues(type_, service_, method_).Inc();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      if (m_.msg_received) m_.msg_received->WithLabelValues(type_, service_, method_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      // A unary answer is counted once with the status, whether or not the
      // call failed; streams count every message they send.
      if (!unary_ && m_.msg_sent) m_.msg_sent->WithLabelValues(type_, service_, method_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      if (unary_ && m_.msg_sent) m_.msg_sent->WithLabelValues(type_, service_, method_).Inc();
      if (m_.handled) {
        m_.handled->WithLabelValues(type_, service_, method_, status::CodeName(status.error_code()))
            .Inc();
      }
      if (m_.handling_seconds) {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        m_.handling_seconds->WithLabelValues(type_, service_, method_).Observe(elapsed.count());
      }
    }
    methods->Proceed();
  }

 private:
  const ServerMetrics& m_;
  bool unary_;
  std::chrono::steady_clock::time_point start_;
  std::string type_, service_, method_;
};

}  // namespace

grpc::experimental::Interceptor* MetricsInterceptorFactory::CreateServerInterceptor(
    ServerRpcInfo* info) {
  // No interceptor at all for calls of methods nobody serves.
  if (!served_->HasMethod(info->method())) return nullptr;
  return new MetricsInterceptor(metrics_, info);
}

}  // namespace runtime::backend::grpcplugin
