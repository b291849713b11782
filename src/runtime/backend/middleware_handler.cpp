/*
 * Stands in front of a chain of handlers and passes each backend call down it. The methods work
 * alike: a null request is refused before it is dereferenced, a context is derived from the
 * caller's context, the request's PluginContext and the endpoint's constant, and the next
 * handler's answer is returned unchanged. The factory at the end builds the chain once; after that
 * the methods only read the pointer to it.
 */
#include "runtime/backend/middleware_handler.h"

#include <ranges>

#include "runtime/backend/request_context.h"

namespace runtime::backend {

namespace {

// Shared by the methods so that a missing request reads the same everywhere. Methods returning a
// Result wrap it in base::Fail, the others return it as it is.
base::Error NoRequest() { return base::Error::New("req cannot be nil"); }
base::Error NoSender() { return base::Error::New("sender cannot be nil"); }

}  // namespace

base::Error MiddlewareHandler::CallResource(const base::Context& ctx,
                                            const CallResourceRequest* req,
                                            CallResourceResponseSender* sender) {
  // The request is checked first, so a call lacking both reports the request. The check has to
  // precede the forwarding step, which reads req->PluginContext.
  if (req == nullptr) return NoRequest();
  if (sender == nullptr) return NoSender();
  return handler_->CallResource(SetupPluginContext(ctx, req->PluginContext, EndpointCallResource),
                                req, sender);
}

base::Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const base::Context& ctx,
                                                               const CheckHealthRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->CheckHealth(SetupPluginContext(ctx, req->PluginContext, EndpointCheckHealth),
                               req);
}

base::Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->CollectMetrics(
      SetupPluginContext(ctx, req->PluginContext, EndpointCollectMetrics), req);
}

base::Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const base::Context& ctx,
                                                                   const ConversionRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->ConvertObjects(
      SetupPluginContext(ctx, req->PluginContext, EndpointConvertObjects), req);
}

base::Result<MutationResponse> MiddlewareHandler::MutateAdmission(const base::Context& ctx,
                                                                  const AdmissionRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  // ValidateAdmission takes the same request type, so the endpoint constant is what tells the two
  // calls apart in the derived context.
  return handler_->MutateAdmission(
      SetupPluginContext(ctx, req->PluginContext, EndpointMutateAdmission), req);
}

base::Result<PublishStreamResponse> MiddlewareHandler::PublishStream(
    const base::Context& ctx, const PublishStreamRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->PublishStream(SetupPluginContext(ctx, req->PluginContext, EndpointPublishStream),
                                 req);
}

base::Error MiddlewareHandler::QueryChunkedData(const base::Context& ctx,
                                                const QueryChunkedDataRequest* req,
                                                ChunkedDataWriter* writer) {
  if (req == nullptr) return NoRequest();
  return handler_->QueryChunkedData(
      SetupPluginContext(ctx, req->PluginContext, EndpointQueryChunkedData), req, writer);
}

base::Result<QueryDataResponse> MiddlewareHandler::QueryData(const base::Context& ctx,
                                                             const QueryDataRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->QueryData(SetupPluginContext(ctx, req->PluginContext, EndpointQueryData), req);
}

base::Error MiddlewareHandler::RunStream(const base::Context& ctx, const RunStreamRequest* req,
                                         StreamSender* sender) {
  if (req == nullptr) return NoRequest();
  if (sender == nullptr) return NoSender();
  return handler_->RunStream(SetupPluginContext(ctx, req->PluginContext, EndpointRunStream), req,
                             sender);
}

base::Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->SubscribeStream(
      SetupPluginContext(ctx, req->PluginContext, EndpointSubscribeStream), req);
}

base::Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const base::Context& ctx,
                                                                      const AdmissionRequest* req) {
  if (req == nullptr) return base::Fail(NoRequest());
  return handler_->ValidateAdmission(
      SetupPluginContext(ctx, req->PluginContext, EndpointValidateAdmission), req);
}

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler,
    const std::vector<std::shared_ptr<HandlerMiddleware>>& middlewares) {
  // Refused before the loop, since the innermost middleware would otherwise be handed a null
  // handler to wrap.
  if (!final_handler) return base::Fail(base::Error::New("finalHandler cannot be nil"));
  std::shared_ptr<Handler> h = std::move(final_handler);
  // Wrapping runs from last to first so that the first entry ends up outermost. With middlewares
  // A, B and final handler F, h becomes B(F), then A(B(F)), and a call passes A, then B, then F.
  // Entries must not be null.
  for (const auto& middleware : std::views::reverse(middlewares)) {
    h = middleware->CreateHandlerMiddleware(h);
  }
  // With no middlewares h is still the final handler, which then gets the same null checks and
  // context setup.
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

}  // namespace runtime::backend
