#include "runtime/backend/grpcplugin/service_objects.h"

#include <deque>
#include <functional>

#include "base/detached.h"
#include "runtime/backend/grpcplugin/call_context.h"
#include "runtime/backend/grpcplugin/recovery.h"
#include "runtime/backend/grpcplugin/threaded_reactor.h"

namespace runtime::backend::grpcplugin {

namespace {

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

using ResourceReactor = ThreadedReactor<grpc::ServerWriteReactor<pluginv2::CallResourceResponse>,
                                        pluginv2::CallResourceResponse>;

// A server-streaming call. Its method runs on a host-call thread and sends
// each message synchronously; or, when the server says the call answers
// without waiting, it runs at once on the thread that received the call, its
// messages are kept, and they are written one after the other once it has
// returned.
class CallResourceReactor final : public ResourceReactor,
                                  public ServerStream<pluginv2::CallResourceResponse> {
 public:
  CallResourceReactor(grpc::CallbackServerContext* server_context,
                      const pluginv2::CallResourceRequest* request,
                      std::shared_ptr<ResourceServer> server)
      : ResourceReactor(server_context), without_waiting_(server->AnswersWithoutWaiting(*request)) {
    if (without_waiting_) {
      status_ = RunRecovered([&] { return server->CallResource(*request, *this); });
      WriteKeptOrFinish();
      return;
    }
    Run(base::RunDetached, [this, request, server = std::move(server)] {
      return RunRecovered([&] { return server->CallResource(*request, *this); });
    });
  }

  base::Error Send(const pluginv2::CallResourceResponse& message) override {
    if (without_waiting_) {
      kept_.push_back(message);
      return base::Error();
    }
    if (!Write(message)) {
      return base::Error::New("rpc error: code = Canceled desc = context canceled");
    }
    return base::Error();
  }

  const base::Context& context() const override { return ResourceReactor::context(); }

  void OnWriteDone(bool ok) override {
    if (!without_waiting_) {
      ResourceReactor::OnWriteDone(ok);
      return;
    }
    // A failed write ends the call: what is left is not sent.
    if (!ok) {
      Finish(status_);
      return;
    }
    WriteKeptOrFinish();
  }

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

  const bool without_waiting_;

  // Answering without waiting: the messages sent, then the status.
  std::deque<pluginv2::CallResourceResponse> kept_;
  size_t next_ = 0;
  grpc::Status status_;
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
