// The base::Context of one gRPC call: cancelled when the host cancels the
// call or the connection drops, with the call's deadline when it has one.
#pragma once

#include <grpcpp/server_context.h>

#include "base/context.h"

namespace runtime::backend::grpcplugin {

class CallContext {
 public:
  explicit CallContext(const grpc::CallbackServerContext& server_context);
  const base::Context& context() const { return ctx_; }
  // Called from the reactor's OnCancel.
  void Cancel() const { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace runtime::backend::grpcplugin
