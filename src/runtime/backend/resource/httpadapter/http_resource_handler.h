// Serves resource calls with an ordinary HTTP handler: each call becomes an
// in-process HTTP request, and what the handler writes is collected and sent
// back as resource-call responses.
#pragma once

#include <memory>

#include "platform/http/handler.h"
#include "runtime/backend/handler.h"

namespace runtime::backend::resource::httpadapter {

class httpResourceHandler final : public CallResourceHandler {
 public:
  explicit httpResourceHandler(std::shared_ptr<platform::http::Handler> handler)
      : handler(std::move(handler)) {}

  base::Error CallResource(const base::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override;

 private:
  std::shared_ptr<platform::http::Handler> handler;
};

std::shared_ptr<httpResourceHandler> New(std::shared_ptr<platform::http::Handler> handler);

}  // namespace runtime::backend::resource::httpadapter
