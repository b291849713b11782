// Forwarding of the redirected standard output and standard error: two copy
// tasks read the pipes and hand each piece, unbuffered, to whichever
// StreamStdio call takes it first.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "runtime/log/logger.h"

namespace runtime::backend::grpcplugin::housekeeping {

class StdioForwarder {
 public:
  // Bytes read from the pipe at most at once, and the most one piece holds.
  static constexpr size_t kReadBufferSize = 4096;
  static constexpr size_t kMaxPieceSize = 1024;

  struct Piece {
    plugin::StdioData::Channel channel;
    std::string data;
  };

  // Reads `stdout_fd` and `stderr_fd`, the pipes' read ends (either may be
  // none). Logs the end of each copy task on `logger`.
  StdioForwarder(std::shared_ptr<runtime::log::Logger> logger, base::UniqueFd stdout_fd,
                 base::UniqueFd stderr_fd);
  // Stops the copy tasks (pieces waiting to be taken are dropped), then closes
  // the pipes.
  ~StdioForwarder();
  StdioForwarder(const StdioForwarder&) = delete;
  StdioForwarder& operator=(const StdioForwarder&) = delete;

  // Starts the two copy tasks; once only. The error says one could not
  // start (one that did keeps running until the forwarder stops).
  [[nodiscard]] base::Error Start();

  // The next piece from either pipe, in the order the copy tasks offered
  // them; nullopt once `ctx` is done or the forwarder stops.
  std::optional<Piece> Take(const base::Context& ctx);

 private:
  struct Offer {
    Piece piece;
    bool taken = false;
  };

  void Copy(int fd, plugin::StdioData::Channel channel);
  // Blocks until the piece is taken or the forwarder stops.
  void Hand(Piece piece);

  std::shared_ptr<runtime::log::Logger> logger_;
  base::UniqueFd fds_[2];
  // Written to when stopping, so that the copy tasks' waits for input end.
  base::UniqueFd stop_fd_;
  std::thread copiers_[2];

  std::mutex mu_;
  std::condition_variable offered_;  // a new offer, or stopping
  std::condition_variable taken_;    // an offer taken, or stopping
  std::deque<Offer*> offers_;
  bool stopping_ = false;
};

// The stdio service: each StreamStdio call sends pieces as StdioData until
// the call ends.
class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  explicit StdioService(StdioForwarder& forwarder) : forwarder_(forwarder) {}

  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(
      grpc::CallbackServerContext* ctx, const google::protobuf::Empty* request) override;

 private:
  StdioForwarder& forwarder_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping
