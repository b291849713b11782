/*
 * Carries what arrives on two pipes to StreamStdio calls, without a buffer between them. Each copy
 * thread reads its pipe, cuts the data into pieces and blocks in Hand until a Take, run on a
 * stream's thread, accepts the piece. While no call takes pieces the threads stop reading, so
 * further output stays in the pipe. The offer queue and the stopping flag are shared under one
 * mutex, and the destructor ends both kinds of wait before it joins the threads.
 */
#include "runtime/backend/grpcplugin/housekeeping/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/thread.h"
#include "runtime/backend/grpcplugin/threaded_reactor.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::grpcplugin::housekeeping {

StdioForwarder::StdioForwarder(std::shared_ptr<runtime::log::Logger> logger,
                               base::UniqueFd stdout_fd, base::UniqueFd stderr_fd)
    : logger_(std::move(logger)),
      fds_{std::move(stdout_fd), std::move(stderr_fd)},
      stop_fd_(eventfd(0, EFD_CLOEXEC)) {}

StdioForwarder::~StdioForwarder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    offered_.notify_all();
    taken_.notify_all();
  }
  // The notifications above reach threads blocked in Hand or Take, while this write reaches those
  // blocked in poll. Nobody reads the eventfd, so it stays readable and one write wakes both copy
  // threads.
  if (stop_fd_) {
    uint64_t one = 1;
    (void)!write(stop_fd_.Get(), &one, sizeof one);
  }
  for (auto& t : copiers_) {
    // A pipe that was not given, or a thread that did not start, leaves its entry without a thread
    // to join.
    if (t.joinable()) t.join();
  }
}

base::Error StdioForwarder::Start() {
  const plugin::StdioData::Channel channels[2] = {plugin::StdioData::STDOUT,
                                                  plugin::StdioData::STDERR};
  for (int i = 0; i < 2; ++i) {
    if (!fds_[i]) continue;
    auto started =
        base::StartThread(i == 0 ? "stdout-copy" : "stderr-copy",
                          [this, i, channel = channels[i]] { Copy(fds_[i].Get(), channel); });
    if (!started) return started.error();
    copiers_[i] = std::move(*started);
  }
  return base::Error();
}

void StdioForwarder::Copy(int fd, plugin::StdioData::Channel channel) {
  char buf[kReadBufferSize];
  for (;;) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN}, {.fd = stop_fd_.Get(), .events = POLLIN}};
    // Without a stop descriptor only the pipe is polled, and fds[1].revents keeps its initial
    // zero, so the check below does not fire.
    int n = poll(fds, stop_fd_ ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger_->Warn("error copying stdio data, stopping copy",
                    {"err", base::Error::New(status::ErrnoText(errno))});
      return;
    }
    // Tested before reading, so stopping takes precedence over input that is still waiting in the
    // pipe.
    if (fds[1].revents != 0) return;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      logger_->Warn("error copying stdio data, stopping copy",
                    {"err", base::Error::New(base::Sprintf("read: %s", status::ErrnoText(errno)))});
      return;
    }
    if (got == 0) {
      logger_->Debug("stdio EOF, exiting copy loop");
      return;
    }
    // A read of 2500 bytes is handed over as pieces of 1024, 1024 and 452 bytes, each waiting for
    // the one before it to be taken.
    for (ssize_t off = 0; off < got; off += kMaxPieceSize) {
      size_t len = std::min<size_t>(kMaxPieceSize, got - off);
      Hand(Piece{channel, std::string(buf + off, len)});
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
  }
}

void StdioForwarder::Hand(Piece piece) {
  Offer offer{std::move(piece)};
  std::unique_lock lock(mu_);
  if (stopping_) return;
  // The queue holds a pointer to this stack object, so Hand must not return while the pointer is
  // still queued: either Take has removed it or the erase below does.
  offers_.push_back(&offer);
  offered_.notify_one();
  taken_.wait(lock, [&] { return offer.taken || stopping_; });
  if (!offer.taken) std::erase(offers_, &offer);
}

std::optional<StdioForwarder::Piece> StdioForwarder::Take(const base::Context& ctx) {
  // Wakes the wait below when the context ends; declared before the lock so
  // that it is removed after the lock is released.
  base::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    offered_.notify_all();
  });
  std::unique_lock lock(mu_);
  offered_.wait(lock, [&] { return !offers_.empty() || stopping_ || ctx.Done(); });
  // Returning before the queue is touched leaves a waiting offer in place for another call's Take.
  if (stopping_ || ctx.Done()) return std::nullopt;
  Offer* offer = offers_.front();
  offers_.pop_front();
  offer->taken = true;
  taken_.notify_all();
  // The piece is moved out while the lock is still held; once it is released, Hand may return and
  // destroy the offer.
  return std::move(offer->piece);
}

grpc::ServerWriteReactor<plugin::StdioData>* StdioService::StreamStdio(
    grpc::CallbackServerContext* ctx, const google::protobuf::Empty*) {
  using Reactor = ThreadedStream<plugin::StdioData>;
  return new Reactor(ctx, NamedThread("stdio-stream"), [&forwarder = forwarder_](Reactor& call) {
    for (;;) {
      auto piece = forwarder.Take(call.context());
      if (!piece) return grpc::Status::OK;
      if (piece->data.empty()) continue;
      plugin::StdioData message;
      message.set_channel(piece->channel);
      message.set_data(std::move(piece->data));
      if (!call.Write(message)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      }
    }
  });
}

}  // namespace runtime::backend::grpcplugin::housekeeping
