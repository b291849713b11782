/*
 * Bridges a streaming resource call to one handler: the request is converted once up front, and
 * each response is converted and sent at the moment the handler passes it to the sender.
 */
#include "runtime/backend/resource_adapter.h"

#include "runtime/backend/convert_from_protobuf.h"
#include "runtime/backend/convert_to_protobuf.h"

namespace runtime::backend {

base::Error resourceSDKAdapter::CallResource(
    const pluginv2::CallResourceRequest& request,
    grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream) {
  if (!callResourceHandler) {
    pluginv2::CallResourceResponse not_implemented;
    not_implemented.set_code(501);
    return stream.Send(not_implemented);
  }
  // The sender and the converted request live in this stack frame, so the handler must not use
  // their pointers after it returns.
  CallResourceResponseSenderFunc sender([&stream](const CallResourceResponse& response) {
    return stream.Send(ConvertToProtobuf().CallResourceResponse(response));
  });
  CallResourceRequest converted = ConvertFromProtobuf().CallResourceRequest(request);
  return callResourceHandler->CallResource(stream.context(), &converted, &sender);
}

bool resourceSDKAdapter::AnswersWithoutWaiting(const pluginv2::CallResourceRequest& request) const {
  return withoutWaiting && withoutWaiting(request.method(), request.path());
}

}  // namespace runtime::backend
