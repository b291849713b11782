#include "runtime/backend/grpcplugin/service_objects.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/detached.h"
#include "runtime/backend/grpcplugin/call_context.h"
#include "runtime/backend/grpcplugin/recovery.h"

namespace runtime::backend::grpcplugin {

namespace {

// A call refused because the process is at its limit of threads: an ordinary
// failure the host can retry, not a fault of the plugin.
grpc::Status NoThreadStatus(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message());
}

// A unary call whose method runs on its own thread, or at once on the thread
// that received the call when it answers without waiting.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  using Method = std::function<base::Error(const base::Context&)>;

  UnaryReactor(grpc::CallbackServerContext* server_context, Method method, bool without_waiting)
      : call_(*server_context) {
    if (without_waiting) {
      Finish(RunRecovered([&] { return method(call_.context()); }));
      return;
    }
    base::Error started = base::RunDetached([this, method = std::move(method)] {
      grpc::Status status = RunRecovered([&] { return method(call_.context()); });
      // Finish is the last touch of this object: OnDone may delete it at once.
      Finish(status);
    });
    if (started) Finish(NoThreadStatus(started));
  }

  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  CallContext call_;
};

// A server-streaming call. Its method runs on its own thread and sends each
// message synchronously, waiting for the write to complete; or, when the
// server says the call answers without waiting, it runs at once on the
// thread that received the call, its messages are kept, and they are written
// one after the other once it has returned.
class CallResourceReactor final : public grpc::ServerWriteReactor<pluginv2::CallResourceResponse>,
                                  public ServerStream<pluginv2::CallResourceResponse> {
 public:
  CallResourceReactor(grpc::CallbackServerContext* server_context,
                      const pluginv2::CallResourceRequest* request,
                      std::shared_ptr<ResourceServer> server)
      : call_(*server_context), without_waiting_(server->AnswersWithoutWaiting(*request)) {
    if (without_waiting_) {
      status_ = RunRecovered([&] { return server->CallResource(*request, *this); });
      WriteKeptOrFinish();
      return;
    }
    base::Error started = base::RunDetached([this, request, server = std::move(server)] {
      grpc::Status status = RunRecovered([&] { return server->CallResource(*request, *this); });
      Finish(status);
    });
    if (started) Finish(NoThreadStatus(started));
  }

  base::Error Send(const pluginv2::CallResourceResponse& message) override {
    if (without_waiting_) {
      kept_.push_back(message);
      return base::Error();
    }
    std::unique_lock lock(mu_);
    if (broken_) return base::Error::New("rpc error: code = Canceled desc = context canceled");
    write_pending_ = true;
    StartWrite(&message);
    cv_.wait(lock, [&] { return !write_pending_; });
    if (!write_ok_) {
      broken_ = true;
      return base::Error::New("rpc error: code = Canceled desc = context canceled");
    }
    return base::Error();
  }

  const base::Context& context() const override { return call_.context(); }

  void OnWriteDone(bool ok) override {
    if (without_waiting_) {
      // A failed write ends the call: what is left is not sent.
      if (!ok) {
        Finish(status_);
        return;
      }
      WriteKeptOrFinish();
      return;
    }
    std::lock_guard lock(mu_);
    write_ok_ = ok;
    write_pending_ = false;
    cv_.notify_all();
  }
  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  // The next kept message, the last one together with the status; the
  // status alone when none is left. One write is outstanding at a time.
  void WriteKeptOrFinish() {
    if (next_ == kept_.size()) {
      Finish(status_);
    } else if (next_ + 1 == kept_.size()) {
      StartWriteAndFinish(&kept_[next_++], grpc::WriteOptions(), status_);
    } else {
      StartWrite(&kept_[next_++]);
    }
  }

  CallContext call_;
  const bool without_waiting_;

  // Answering without waiting: the messages sent, then the status.
  std::deque<pluginv2::CallResourceResponse> kept_;
  size_t next_ = 0;
  grpc::Status status_;

  // Answering on a thread of its own.
  std::mutex mu_;
  std::condition_variable cv_;
  bool write_pending_ = false;
  bool write_ok_ = true;
  bool broken_ = false;
};

}  // namespace

grpc::ServerUnaryReactor* diagnosticsGRPCServer::CheckHealth(
    grpc::CallbackServerContext* ctx, const pluginv2::CheckHealthRequest* request,
    pluginv2::CheckHealthResponse* response) {
  return new UnaryReactor(
      ctx,
      [server = server_, request, response](const base::Context& c) {
        auto res = server->CheckHealth(c, *request);
        if (!res) return res.error();
        *response = std::move(*res);
        return base::Error();
      },
      server_->CheckHealthWithoutWaiting());
}

grpc::ServerUnaryReactor* diagnosticsGRPCServer::CollectMetrics(
    grpc::CallbackServerContext* ctx, const pluginv2::CollectMetricsRequest* request,
    pluginv2::CollectMetricsResponse* response) {
  return new UnaryReactor(
      ctx,
      [server = server_, request, response](const base::Context& c) {
        auto res = server->CollectMetrics(c, *request);
        if (!res) return res.error();
        *response = std::move(*res);
        return base::Error();
      },
      server_->CollectMetricsWithoutWaiting());
}

grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* resourceGRPCServer::CallResource(
    grpc::CallbackServerContext* ctx, const pluginv2::CallResourceRequest* request) {
  return new CallResourceReactor(ctx, request, server_);
}

}  // namespace runtime::backend::grpcplugin
