// The outermost handler of the chain: refuses calls without a request (or
// sender), sets up the per-call context, and forwards to the rest of the
// chain.
#pragma once

#include <memory>
#include <vector>

#include "runtime/backend/handler.h"

namespace runtime::backend {

// Keeps nothing between calls but the pointer to the next handler. It adds no locking, so calls
// made at the same time also reach the chain at the same time. Requests, senders and writers are
// borrowed for the call: the methods pass the raw pointers on and neither store nor delete them.
class MiddlewareHandler final : public Handler {
 public:
  // The handler must not be null, because the methods dereference it unchecked.
  // HandlerFromMiddlewares starts from a final handler it has already checked.
  explicit MiddlewareHandler(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  base::Error CallResource(const base::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override;
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest* req) override;
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest* req) override;
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest* req) override;
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                 const AdmissionRequest* req) override;
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest* req) override;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest* req,
                               ChunkedDataWriter* writer) override;
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest* req) override;
  // Needs a sender as CallResource does; without one the chain is not called.
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest* req,
                        StreamSender* sender) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest* req) override;
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                     const AdmissionRequest* req) override;

 private:
  // The first middleware or, without middlewares, the final handler. Set once in the constructor;
  // shared ownership keeps it alive as long as this object.
  std::shared_ptr<Handler> handler_;
};

// Wraps `final_handler` in `middlewares` (the first outermost) and the
// MiddlewareHandler; "finalHandler cannot be nil" without a final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler,
    const std::vector<std::shared_ptr<HandlerMiddleware>>& middlewares);

}  // namespace runtime::backend
