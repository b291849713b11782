// Reactors of calls whose work runs on a thread of its own, off the gRPC
// callback threads, and writes messages synchronously: a write returns once
// gRPC has written the message or the call can no longer be written to. The
// call's base::Context is cancelled when the call is cancelled or the
// connection drops. Resource calls and every housekeeping stream run this way.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "runtime/backend/grpcplugin/call_context.h"

namespace runtime::backend::grpcplugin {

// The status of a call that gets no thread of its own (the process is at its
// limit of threads, or short of memory): an ordinary failure the host can
// retry and is told of at once, instead of waiting on a call that never runs.
grpc::Status NoThreadStatus(const base::Error& err);

// Starts a call's work on a thread; an error, and the work dropped, when no
// thread can run it. base::RunDetached is one: a host-call thread, reused
// when idle.
using ThreadStart = std::function<base::Error(std::function<void()>)>;

// A thread of the call's alone, named `name` (base::StartDetachedThread).
ThreadStart NamedThread(std::string name);

// Waits for one operation of a call at a time (a write, a read): the call's
// thread marks it started, starts it and waits; the reactor's completion
// callback reports how it went.
class OperationWaiter {
 public:
  void Started() {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  // False when the operation failed: the call is over for that direction.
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

// The reactor of such a call. `Base` is gRPC's reactor of the call's kind,
// grpc::ServerWriteReactor<Response> or grpc::ServerBidiReactor<Request,
// Response>. A reactor of its own kind derives from this one and calls Run
// from its constructor; it is final, so that the call's thread never meets a
// reactor still under construction.
template <class Base, class Response>
class ThreadedReactor : public Base {
 public:
  // Sends one message and waits until it is written. Only the call's thread
  // writes. False when the call can no longer be written to: this write or
  // an earlier one failed, and nothing more is sent.
  bool Write(const Response& message) {
    if (broken_) return false;
    writes_.Started();
    this->StartWrite(&message);
    if (writes_.Wait()) return true;
    broken_ = true;
    return false;
  }

  const base::Context& context() const { return call_.context(); }

  void OnWriteDone(bool ok) override { writes_.Done(ok); }
  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 protected:
  explicit ThreadedReactor(grpc::CallbackServerContext* server_context) : call_(*server_context) {}

  // Runs `work` on a thread that `start` gives it and finishes the call with
  // the status the work returns. When no thread can run it, the call is
  // finished at once with NoThreadStatus. Either way, the finishing is this
  // object's last touch of itself: OnDone may delete it at once.
  void Run(const ThreadStart& start, std::function<grpc::Status()> work) {
    base::Error err = start([this, work = std::move(work)] {
      grpc::Status status = work();
      BeforeFinish();
      this->Finish(status);
    });
    if (err) {
      BeforeFinish();
      this->Finish(NoThreadStatus(err));
    }
  }

  // Called just before the call is finished, on the thread that finishes it.
  virtual void BeforeFinish() {}

 private:
  CallContext call_;
  OperationWaiter writes_;
  bool broken_ = false;  // touched by the writing thread only
};

// A server-streaming call whose whole work is `body`: it gets the reactor,
// writes with Write and returns the call's status.
template <class Response>
class ThreadedStream final : public ThreadedReactor<grpc::ServerWriteReactor<Response>, Response> {
 public:
  using Body = std::function<grpc::Status(ThreadedStream&)>;

  ThreadedStream(grpc::CallbackServerContext* server_context, const ThreadStart& start, Body body)
      : ThreadedReactor<grpc::ServerWriteReactor<Response>, Response>(server_context) {
    this->Run(start, [this, body = std::move(body)] { return body(*this); });
  }
};

}  // namespace runtime::backend::grpcplugin
