/*
 * Carries a gRPC call's deadline over to a cancellable base::Context.
 */
#include "runtime/backend/grpcplugin/call_context.h"

#include <chrono>

namespace runtime::backend::grpcplugin {

CallContext::CallContext(const grpc::CallbackServerContext& server_context) {
  auto deadline = server_context.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // The two clocks may differ, so only the time left is carried over; a deadline already past
    // leaves a negative remainder and so a context deadline before now.
    auto remaining = deadline - std::chrono::system_clock::now();
    auto [ctx, cancel] = base::WithDeadline(
        base::Context::Background(),
        base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(remaining));
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  } else {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
}

}  // namespace runtime::backend::grpcplugin
