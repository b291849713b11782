/*
 * Turns a resource call into an HTTP request, runs the handler on it in the calling thread and
 * sends what it wrote through the call's sender.
 */
#include "runtime/backend/resource/httpadapter/http_resource_handler.h"

#include "platform/http/request.h"
#include "platform/http/url.h"
#include "runtime/backend/request_context.h"
#include "runtime/backend/resource/httpadapter/response_writer.h"

namespace runtime::backend::resource::httpadapter {

namespace http = platform::http;

base::Error httpResourceHandler::CallResource(const base::Context& ctx,
                                              const CallResourceRequest* req,
                                              CallResourceResponseSender* sender) {
  // Both are set because UserFromContext does not look inside the plugin context. Other values of
  // `ctx` stay visible to the handler.
  base::Context c = WithPluginContext(ctx, req->PluginContext);
  c = WithUser(c, req->PluginContext.User);

  auto url = http::Url::Parse(req->URL);
  if (!url) return url.error();

  // The target is the call's path with the URL's raw query; nothing else of
  // the URL counts.
  std::string target = req->Path;
  if (!url->raw_query.empty()) {
    target += '?';
    target += url->raw_query;
  }
  // Path "items" with URL "items?limit=5" becomes "/items?limit=5"; an empty path with query "a=1"
  // becomes "/?a=1".
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');

  auto request = http::NewRequest(c, req->Method, target, req->Body);
  if (!request) return request.error();
  for (const auto& [key, values] : req->Headers) request->header.SetRaw(key, values);

  callResourceResponseWriter writer(*sender);
  handler->ServeHTTP(writer, *request);
  // Sends what is still buffered; a handler that wrote nothing still yields a response with status
  // 200.
  writer.close();
  return base::Error();
}

std::shared_ptr<httpResourceHandler> New(std::shared_ptr<http::Handler> handler) {
  return std::make_shared<httpResourceHandler>(std::move(handler));
}

}  // namespace runtime::backend::resource::httpadapter
