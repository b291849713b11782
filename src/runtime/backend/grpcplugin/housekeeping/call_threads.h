// Reactors whose method body runs on a thread of its own, off the gRPC
// callback threads, writing messages synchronously. The call's base::Context
// is cancelled when the call is cancelled or the connection drops.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/thread.h"
#include "runtime/backend/grpcplugin/call_context.h"

namespace runtime::backend::grpcplugin::housekeeping::internal {

// The status of a call that gets no thread of its own (the process is at its
// limit of threads, or short of memory): the host is told at once instead of
// waiting on a call that never runs.
inline grpc::Status NoThreadStatus(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message());
}

// Waits for one write at a time; shared by the stream reactors below.
class WriteWaiter {
 public:
  void Started() {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  // False when the write failed: the call is over for writing.
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_; });
    return ok_;
  }
  void Done(bool ok) {
    std::lock_guard lock(mu_);
    ok_ = ok;
    pending_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool ok_ = true;
};

// A server-streaming call. `body` gets the reactor, writes with Write and
// returns the call's status; the reactor finishes the call with it. Its
// thread is named `thread_name`.
template <class Response>
class WriterReactor final : public grpc::ServerWriteReactor<Response> {
 public:
  using Body = std::function<grpc::Status(WriterReactor&)>;

  WriterReactor(grpc::CallbackServerContext* server_context, std::string_view thread_name,
                Body body)
      : call_(*server_context) {
    base::Error err = base::StartDetachedThread(thread_name, [this, body = std::move(body)] {
      grpc::Status status = body(*this);
      // The last touch of this object: OnDone may delete it at once.
      this->Finish(status);
    });
    if (err) this->Finish(NoThreadStatus(err));
  }

  // Sends one message and waits until it is written; false when the call can
  // no longer be written to.
  bool Write(const Response& message) {
    writes_.Started();
    this->StartWrite(&message);
    return writes_.Wait();
  }

  const base::Context& context() const { return call_.context(); }

  void OnWriteDone(bool ok) override { writes_.Done(ok); }
  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  CallContext call_;
  WriteWaiter writes_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping::internal
