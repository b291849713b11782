/*
 * Feeds the gRPC server metrics from a per-call interceptor. For each call, gRPC asks the factory
 * for an interceptor; the factory finds or creates the method's MethodSeries under its mutex and
 * hands it over by reference. The interceptor counts the start on construction, then messages and
 * the final status as the call's batches pass through Intercept. Counters and histograms are
 * resolved on first use and cached in atomic slots, so later updates skip the label lookup. The
 * ServerMetrics and the factory must outlive the interceptors, which hold plain references into
 * both.
 */
#include "runtime/backend/grpcplugin/server_metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <tuple>

#include "platform/metrics/buckets.h"
#include "runtime/status/classify.h"

namespace runtime::backend::grpcplugin {

namespace metrics = platform::metrics;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

ServerMetrics NewServerMetrics(metrics::Registry& registry) {
  // Label values are passed by position in MethodSeries::Get, so this order must stay type,
  // service, method, with the code last where there is one.
  const std::vector<std::string> labels = {"grpc_type", "grpc_service", "grpc_method"};
  const std::vector<std::string> handled_labels = {"grpc_type", "grpc_service", "grpc_method",
                                                   "grpc_code"};
  return ServerMetrics{
      .started = registry.NewOrDetached<metrics::CounterVec>(
          metrics::Opts{.name = "grpc_server_started_total",
                        .help = "Total number of RPCs started on the server."},
          labels),
      .handled = registry.NewOrDetached<metrics::CounterVec>(
          metrics::Opts{.name = "grpc_server_handled_total",
                        .help = "Total number of RPCs completed on the server, regardless of "
                                "success or failure."},
          handled_labels),
      .msg_received = registry.NewOrDetached<metrics::CounterVec>(
          metrics::Opts{.name = "grpc_server_msg_received_total",
                        .help = "Total number of RPC stream messages received on the server."},
          labels),
      .msg_sent = registry.NewOrDetached<metrics::CounterVec>(
          metrics::Opts{.name = "grpc_server_msg_sent_total",
                        .help = "Total number of gRPC stream messages sent by the server."},
          labels),
      .handling_seconds = registry.NewOrDetached<metrics::HistogramVec>(
          metrics::HistogramOpts{.name = "grpc_server_handling_seconds",
                                 .help = "Histogram of response latency (seconds) of gRPC that "
                                         "had been application-level handled by the server.",
                                 .buckets = metrics::DefaultBuckets()},
          labels),
  };
}

const ServerMetrics& ProcessServerMetrics() {
  // Initialised once, even when several threads arrive together, and kept until program exit, so a
  // factory may hold the returned reference.
  static const ServerMetrics kMetrics = NewServerMetrics(metrics::DefaultRegistry());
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

}  // namespace

// A series comes into being at its first use, so that a family shows only
// what has happened (a call in progress has no "handled" series yet).
struct MethodSeries {
  // The labels, the flag and the metrics pointer are set before the entry enters the factory's map
  // and only read afterwards, so calls on several threads share them without a lock.
  bool unary = false;
  std::string type, service, method;
  const ServerMetrics* metrics = nullptr;
  std::atomic<metrics::Counter*> started{nullptr}, received{nullptr}, sent{nullptr};
  std::atomic<metrics::Histogram*> seconds{nullptr};
  // grpc_server_handled_total by status code.
  std::array<std::atomic<metrics::Counter*>, 17> handled{};

  // The series of `family` for this method (and `code`, if given); null
  // without the family. Two first uses at once find the same series.
  template <class Series, class Family>
  Series* Get(std::atomic<Series*>& slot, const std::shared_ptr<Family>& family,
              std::optional<std::string_view> code = std::nullopt) {
    // A missing family turns its metric off: callers test for null and skip the update.
    if (!family) return nullptr;
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // series behind it fully built.
    Series* series = slot.load(std::memory_order_acquire);
    if (series == nullptr) {
      series = code ? &family->WithLabelValues(type, service, method, *code)
                    : &family->WithLabelValues(type, service, method);
      slot.store(series, std::memory_order_release);
    }
    return series;
  }

  void Inc(std::atomic<metrics::Counter*>& slot,
           const std::shared_ptr<metrics::CounterVec>& family) {
    if (metrics::Counter* c = Get(slot, family)) c->Inc();
  }

  void Handled(grpc::StatusCode code) {
    // Known codes run from 0 to 16 and index the 17 slots directly: NOT_FOUND, 5, uses handled[5].
    // A negative code becomes a huge size_t and fails the bound check just as 17 does.
    const auto i = static_cast<size_t>(code);
    // A code beyond the known ones is looked up each time.
    std::atomic<metrics::Counter*> unknown{nullptr};
    auto& slot = i < handled.size() ? handled[i] : unknown;
    if (metrics::Counter* c = Get(slot, metrics->handled, status::CodeName(code))) c->Inc();
  }
};

namespace {

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  // The clock starts when gRPC creates the interceptor, so the observed latency includes any wait
  // before the method runs.
  explicit MetricsInterceptor(MethodSeries& series)
      : s_(series), m_(*series.metrics), start_(std::chrono::steady_clock::now()) {
    s_.Inc(s_.started, m_.started);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, for example a last message sent together with the
    // status, so these are separate tests and not alternatives.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      s_.Inc(s_.received, m_.msg_received);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      // A unary answer is counted once with the status, whether or not the
      // call failed; streams count every message they send.
      if (!s_.unary) s_.Inc(s_.sent, m_.msg_sent);
    }
    // Completion is recorded here alone: a call that sends no status stays in "started" without
    // reaching "handled". A unary call failing with NOT_FOUND adds one to sent and one to
    // handled[5].
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      if (s_.unary) s_.Inc(s_.sent, m_.msg_sent);
      s_.Handled(status.error_code());
      if (metrics::Histogram* seconds = s_.Get(s_.seconds, m_.handling_seconds)) {
        // Converted to fractional seconds to fit the family's unit: 250 ms is observed as 0.25.
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        seconds->Observe(elapsed.count());
      }
    }
    // Needed on every path: the batch does not go on until the interceptor lets it.
    methods->Proceed();
  }

 private:
  MethodSeries& s_;
  const ServerMetrics& m_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

MetricsInterceptorFactory::MetricsInterceptorFactory(const ServerMetrics& metrics,
                                                     std::shared_ptr<const ServiceRegistry> served)
    : metrics_(metrics), served_(std::move(served)) {}

// Defined here, where MethodSeries is complete, because destroying the map's unique_ptrs needs the
// full type.
MetricsInterceptorFactory::~MetricsInterceptorFactory() = default;

// The mutex spans both lookup and insertion, so two first calls of a method cannot create two
// entries. Misses are not cached, so a method added to the registry later is picked up on its next
// call.
MethodSeries* MetricsInterceptorFactory::SeriesOf(const ServerRpcInfo& info) {
  const std::string_view path = info.method();
  std::lock_guard lock(mu_);
  if (auto it = methods_.find(path); it != methods_.end()) return it->second.get();
  // Unknown methods are not remembered: anyone may call any name.
  if (!served_->HasMethod(path)) return nullptr;
  auto series = std::make_unique<MethodSeries>();
  series->unary = info.type() == ServerRpcInfo::Type::UNARY;
  series->type = TypeLabel(info.type());
  std::tie(series->service, series->method) = SplitMethodName(path);
  series->metrics = &metrics_;
  return methods_.emplace(std::string(path), std::move(series)).first->second.get();
}

// gRPC takes ownership of the returned interceptor, while the series stays with the factory.
grpc::experimental::Interceptor* MetricsInterceptorFactory::CreateServerInterceptor(
    ServerRpcInfo* info) {
  // No interceptor at all for calls of methods nobody serves.
  MethodSeries* series = SeriesOf(*info);
  if (series == nullptr) return nullptr;
  return new MetricsInterceptor(*series);
}

}  // namespace runtime::backend::grpcplugin
