// The plugin's handler interfaces, one per kind of call, and `Handler`, the
// interface of all call operations that the handler chain is made of. Every
// operation takes the per-call context first; an absent request (or sender)
// is a null pointer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "runtime/backend/admission.h"
#include "runtime/backend/call_resource.h"
#include "runtime/backend/check_health.h"
#include "runtime/backend/collect_metrics.h"
#include "runtime/backend/conversion.h"
#include "runtime/backend/data.h"
#include "runtime/backend/stream_calls.h"

namespace runtime::backend {

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                      const CheckHealthRequest* req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual base::Error CallResource(const base::Context& ctx, const CallResourceRequest* req,
                                   CallResourceResponseSender* sender) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest* req) = 0;
};

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                                    const QueryDataRequest* req) = 0;
};

// Where a chunked query writes its frames as they are produced.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  virtual base::Error WriteFrame(const std::string& ref_id, const Frame& frame) = 0;
  virtual base::Error WriteError(const std::string& ref_id, const base::Error& err) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest* req,
                                       ChunkedDataWriter* writer) = 0;
};

// Where a running stream sends its packets.
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  virtual base::Error Send(const StreamPacket& packet) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest* req) = 0;
  virtual base::Error RunStream(const base::Context& ctx, const RunStreamRequest* req,
                                StreamSender* sender) = 0;
  virtual base::Result<SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const SubscribeStreamRequest* req) = 0;
};

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                         const AdmissionRequest* req) = 0;
  virtual base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                             const AdmissionRequest* req) = 0;
};

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                          const ConversionRequest* req) = 0;
};

class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual base::Result<QueryConversionResponse> ConvertQueryDataRequest(
      const base::Context& ctx, const QueryDataRequest* req) = 0;
};

// All call operations, in slot order.
class Handler : public CallResourceHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public AdmissionHandler,
                public ConversionHandler,
                public StreamHandler,
                public QueryChunkedDataHandler,
                public QueryDataHandler {};

// Wraps a Handler into another; the first middleware of a list is outermost.
class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) = 0;
};

// The plugin's handlers of the kinds that both the serving options and the
// `Handlers` record hold, each absent (null) unless given.
struct HandlerSet {
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
};

// Forwards every operation unchanged to the held handler of its kind. No
// call may reach an operation whose handler is absent; the serving entry
// builds adapters only for the kinds that are present.
class Handlers final : public Handler, public HandlerSet {
 public:
  Handlers() = default;
  explicit Handlers(HandlerSet handlers) : HandlerSet(std::move(handlers)) {}

  // These names are the fields, not the interfaces Handler derives from.
  using HandlerSet::AdmissionHandler;
  using HandlerSet::CallResourceHandler;
  using HandlerSet::CheckHealthHandler;
  using HandlerSet::ConversionHandler;
  using HandlerSet::QueryChunkedDataHandler;
  using HandlerSet::QueryDataHandler;
  using HandlerSet::StreamHandler;

  // The serving options have no such handler: a record built from them
  // holds none.
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;

  base::Error CallResource(const base::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override {
    return CallResourceHandler->CallResource(ctx, req, sender);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest* req) override {
    return CheckHealthHandler->CheckHealth(ctx, req);
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest* req) override {
    return CollectMetricsHandler->CollectMetrics(ctx, req);
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest* req) override {
    return ConversionHandler->ConvertObjects(ctx, req);
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                 const AdmissionRequest* req) override {
    return AdmissionHandler->MutateAdmission(ctx, req);
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest* req) override {
    return StreamHandler->PublishStream(ctx, req);
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest* req,
                               ChunkedDataWriter* writer) override {
    return QueryChunkedDataHandler->QueryChunkedData(ctx, req, writer);
  }
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest* req) override {
    return QueryDataHandler->QueryData(ctx, req);
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest* req,
                        StreamSender* sender) override {
    return StreamHandler->RunStream(ctx, req, sender);
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const SubscribeStreamRequest* req) override {
    return StreamHandler->SubscribeStream(ctx, req);
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                     const AdmissionRequest* req) override {
    return AdmissionHandler->ValidateAdmission(ctx, req);
  }
};

}  // namespace runtime::backend
