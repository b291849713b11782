// The resource adapter: turns a protocol resource call into the runtime's
// records, gives the handler a sender that streams its answers back, and
// calls the resource-call handler.
#pragma once

#include <memory>

#include "runtime/backend/grpcplugin/servers.h"
#include "runtime/backend/handler.h"

namespace runtime::backend {

class resourceSDKAdapter final : public grpcplugin::ResourceServer {
 public:
  explicit resourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler)
      : callResourceHandler(std::move(handler)) {}

  base::Error CallResource(
      const pluginv2::CallResourceRequest& request,
      grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream) override;

 private:
  std::shared_ptr<CallResourceHandler> callResourceHandler;
};

}  // namespace runtime::backend
