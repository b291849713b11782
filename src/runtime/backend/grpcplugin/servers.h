// The gRPC-facing side of the runtime's adapters: operations on decoded
// protocol messages. The service objects forward every call to these.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "pluginv2/backend.pb.h"

namespace runtime::backend::grpcplugin {

// The server side of one call's response stream.
template <class Message>
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Sends one message at once; fails when the call is over.
  virtual base::Error Send(const Message& message) = 0;
  // Cancelled when the host cancels the call or the connection drops.
  virtual const base::Context& context() const = 0;
};

class DiagnosticsServer {
 public:
  virtual ~DiagnosticsServer() = default;
  virtual base::Result<pluginv2::CheckHealthResponse> CheckHealth(
      const base::Context& ctx, const pluginv2::CheckHealthRequest& request) = 0;
  virtual base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(
      const base::Context& ctx, const pluginv2::CollectMetricsRequest& request) = 0;
  // True when the call answers without waiting: it then runs on the thread
  // that received it instead of a thread of its own.
  virtual bool CheckHealthWithoutWaiting() const { return false; }
  virtual bool CollectMetricsWithoutWaiting() const { return false; }
};

class ResourceServer {
 public:
  virtual ~ResourceServer() = default;
  virtual base::Error CallResource(const pluginv2::CallResourceRequest& request,
                                   ServerStream<pluginv2::CallResourceResponse>& stream) = 0;
  // True when the call's handler answers without waiting (no network, no
  // locks held long): it then runs on the thread that received the call, and
  // its messages are sent once it returns. Others get a thread of their own.
  virtual bool AnswersWithoutWaiting(const pluginv2::CallResourceRequest&) const { return false; }
};

}  // namespace runtime::backend::grpcplugin
