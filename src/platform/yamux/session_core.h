// Internal: the shared state of a session and its streams, and the three
// tasks that drive it (frame reader, frame writer, timers). Not for use
// outside this folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/yamux/config.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/session.h"

namespace platform::yamux::internal {

using Clock = std::chrono::steady_clock;

// Everything but `id` is guarded by the session's mutex.
struct StreamState {
  explicit StreamState(uint32_t stream_id, bool local) : id(stream_id), opened_locally(local) {}

  const uint32_t id;
  const bool opened_locally;
  uint32_t send_window = kInitialStreamWindow;  // credit the peer gave us
  uint32_t recv_window = kInitialStreamWindow;  // credit we gave the peer
  std::deque<std::string> recv_chunks;
  size_t recv_offset = 0;  // consumed bytes of recv_chunks.front()
  size_t buffered = 0;     // unread bytes in recv_chunks
  bool acked = false;      // our SYN was acknowledged (streams we opened)
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool released = false;  // Close was called
  bool in_session = true;
  std::optional<Clock::time_point> open_deadline;
  std::optional<Clock::time_point> close_deadline;
  std::condition_variable recv_cv;
  std::condition_variable send_cv;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(Role role, base::UniqueFd fd, Config config);
  ~SessionCore();

  // Starts the reader, writer and timer tasks; the error says one could not
  // start (Close then ends those that did).
  base::Error Start();
  base::Error Close();

  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx);
  base::Result<Clock::duration> Ping();
  base::Error GoAway();
  bool IsClosed() const;
  size_t NumStreams() const;
  base::Context Done() const { return done_ctx_; }

  base::Result<size_t> StreamRead(StreamState& s, const base::Context& ctx, std::span<char> buf);
  base::Result<size_t> StreamWrite(StreamState& s, const base::Context& ctx, std::string_view data);
  base::Error StreamCloseWrite(StreamState& s);
  base::Error StreamClose(StreamState& s);
  base::Error ResetStream(StreamState& s);

 private:
  struct Outgoing {
    std::string bytes;
    bool done = false;
    base::Error err;
  };

  // Frame reader.
  void RecvLoop();
  base::Error HandleFrame(const Header& h);
  base::Error HandleStreamFrame(const Header& h);
  base::Error HandlePing(const Header& h);
  base::Error HandleGoAway(const Header& h);
  base::Error IncomingStream(uint32_t id);
  base::Error ReadFull(char* p, size_t n);
  base::Error Discard(size_t n);

  // Frame writer.
  void SendLoop();
  base::Error WriteBatch(const std::vector<std::shared_ptr<Outgoing>>& batch);

  // Keep-alive pings and stream open/close deadlines.
  void TimerLoop();

  // The caller holds mu_ for every *Locked method.
  void EnqueueLocked(std::string bytes);
  base::Error SendAndWait(std::string bytes);
  void FailLocked(base::Error err);
  void RemoveLocked(StreamState& s);
  void AckedLocked(StreamState& s);
  void ProcessFlagsLocked(StreamState& s, uint16_t flags);
  // Grants the peer new credit once at least half the window has been
  // consumed; always sends when `flags` must go out.
  void MaybeSendWindowUpdateLocked(StreamState& s, uint16_t flags);
  void Log(std::string_view level, std::string_view message);

  const Role role_;
  // The connection, closed by Close once the tasks are done with it.
  base::UniqueFd owned_fd_;
  const int fd_;
  const Config config_;

  mutable std::mutex mu_;
  bool shutdown_ = false;
  base::Error shutdown_err_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  uint64_t next_stream_id_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::condition_variable accept_cv_;
  int pending_opens_ = 0;  // our streams not yet acknowledged
  std::condition_variable open_cv_;

  std::deque<std::shared_ptr<Outgoing>> send_queue_;
  // Someone (the writer thread, or a caller writing its own frame) is
  // writing to the connection; nobody else may until it is done.
  bool writing_ = false;
  bool writer_exited_ = false;
  std::condition_variable writer_cv_;
  std::condition_variable write_done_cv_;

  uint32_t next_ping_id_ = 0;
  std::map<uint32_t, bool*> pings_;  // answered flags of waiting Ping calls
  std::condition_variable ping_cv_;
  bool keepalive_outstanding_ = false;
  uint32_t keepalive_id_ = 0;
  Clock::time_point keepalive_deadline_;
  std::condition_variable timer_cv_;

  base::Context done_ctx_;
  base::CancelCauseFunc cancel_done_;

  std::mutex close_mu_;
  bool closed_ = false;
  std::thread reader_;
  std::thread writer_;
  std::thread timer_;
};

}  // namespace platform::yamux::internal
