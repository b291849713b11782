// The resource adapter: turns a protocol resource call into the runtime's
// records, gives the handler a sender that streams its answers back, and
// calls the resource-call handler.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "runtime/backend/grpcplugin/servers.h"
#include "runtime/backend/handler.h"

namespace runtime::backend {

class resourceSDKAdapter final : public grpcplugin::ResourceServer {
 public:
  using WithoutWaitingFunc = std::function<bool(std::string_view method, std::string_view path)>;

  explicit resourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler,
                              WithoutWaitingFunc without_waiting = {})
      : callResourceHandler(std::move(handler)), withoutWaiting(std::move(without_waiting)) {}

  base::Error CallResource(
      const pluginv2::CallResourceRequest& request,
      grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream) override;
  bool AnswersWithoutWaiting(const pluginv2::CallResourceRequest& request) const override;

 private:
  std::shared_ptr<CallResourceHandler> callResourceHandler;
  WithoutWaitingFunc withoutWaiting;
};

}  // namespace runtime::backend
