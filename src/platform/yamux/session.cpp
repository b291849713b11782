/*
 * Runs a multiplexed connection on three tasks: RecvLoop reads frames and updates stream state,
 * SendLoop writes queued frames in batches, and TimerLoop drives keep-alives and stream deadlines.
 * Session and Stream are thin handles that forward to a shared SessionCore. Its mu_ guards the
 * stream table, queues, windows and flags, and methods ending in Locked expect it held. Blocked
 * callers wait on condition variables and recheck the state after waking. FailLocked records the
 * first fatal error and wakes them; TimerLoop then cancels the done context, and Close joins the
 * tasks, writer first.
 */
#include "platform/yamux/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/thread.h"
#include "platform/yamux/errors.h"
#include "platform/yamux/session_core.h"

namespace platform::yamux {
namespace internal {
namespace {

// Header and body share one string, so no other frame can get between them. The length is a
// separate argument because window updates, pings and go-aways carry a value there without a body.
std::string MakeFrame(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length,
                      std::string_view body = {}) {
  const auto header =
      EncodeHeader(Header{.type = type, .flags = flags, .stream_id = stream_id, .length = length});
  std::string out;
  out.reserve(header.size() + body.size());
  out.append(header.data(), header.size());
  out.append(body);
  return out;
}

// These errors mean that the peer broke the protocol, and RecvLoop answers them with a go-away
// before ending the session.
bool IsProtocolError(const base::Error& err) {
  for (const base::Error* e : {&InvalidVersion(), &InvalidMsgType(), &DuplicateStream(),
                               &InvalidStreamID(), &RecvWindowExceeded()}) {
    if (base::Is(err, *e)) return true;
  }
  return false;
}

// The peer going away is the normal end of a session, not worth a diagnostic.
bool IsConnectionEnd(int err) { return err == ECONNRESET || err == EPIPE; }

// ReadFull's mark for end of file. RecvLoop compares against it to end the session without a
// diagnostic.
const base::Error& ConnectionClosed() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

}  // namespace

// A client opens odd stream IDs and a server even ones, so the two sides cannot pick the same ID.
// Members are initialised in declaration order, so owned_fd_ must stay declared before fd_.
SessionCore::SessionCore(Role role, base::UniqueFd fd, Config config)
    : role_(role),
      owned_fd_(std::move(fd)),
      fd_(owned_fd_.Get()),
      config_(std::move(config)),
      next_stream_id_(role == Role::kClient ? 1 : 2) {
  std::tie(done_ctx_, cancel_done_) = base::WithCancelCause(base::Context::Background());
}

// A destructor has no one to tell of a failed close.
SessionCore::~SessionCore() { (void)Close(); }

base::Error SessionCore::Start() {
  // Blocking I/O on dedicated tasks; a send that cannot make progress within
  // the write timeout fails, which ends the session.
  const int flags = fcntl(fd_, F_GETFL);
  // On a non-blocking socket a full send buffer would fail at once with EAGAIN, which WriteBatch
  // takes for an expired write timeout.
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(config_.connection_write_timeout);
  // Splits the timeout into whole seconds and the rest: 1.5 s is 1500000 microseconds, giving 1
  // and 500000.
  timeval tv{.tv_sec = static_cast<time_t>(us.count() / 1000000),
             .tv_usec = static_cast<suseconds_t>(us.count() % 1000000)};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  keepalive_deadline_ = Clock::now();
  struct Task {
    const char* name;
    std::thread* thread;
    void (SessionCore::*loop)();
  };
  const Task tasks[] = {{"yamux-reader", &reader_, &SessionCore::RecvLoop},
                        {"yamux-writer", &writer_, &SessionCore::SendLoop},
                        {"yamux-timer", &timer_, &SessionCore::TimerLoop}};
  for (const Task& task : tasks) {
    auto started = base::StartThread(task.name, [this, loop = task.loop] { (this->*loop)(); });
    // Tasks already started keep running after this return. The caller must call Close to join
    // them, as Session::Start does.
    if (!started) return started.error();
    *task.thread = std::move(*started);
  }
  return base::Error();
}

// Ends the session and joins its tasks. A concurrent second call waits on close_mu_ until the
// first has finished, then returns the null error.
base::Error SessionCore::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  {
    std::lock_guard lock(mu_);
    // Has no effect if the session has already failed; the earlier cause stays.
    FailLocked(SessionShutdown());
  }
  // The writer first flushes what is queued (a go-away, final window
  // updates); only then is the connection cut under the reader.
  if (writer_.joinable()) writer_.join();
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (timer_.joinable()) timer_.join();
  // Closed only after the joins, because the tasks use the raw fd_ and the system could give a
  // closed number to another file.
  owned_fd_.Reset();
  return {};
}

// True from the first fatal error on, even before Close has been called.
bool SessionCore::IsClosed() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

// Includes incoming streams not yet accepted and locally closed ones still waiting for the peer's
// FIN.
size_t SessionCore::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// Some callers hold mu_ here, IncomingStream for one, so the callback must not call back into the
// session.
void SessionCore::Log(std::string_view level, std::string_view message) {
  if (config_.log) config_.log(level, message);
}

// ---------------------------------------------------------------------------
// Session-wide state changes.

void SessionCore::FailLocked(base::Error err) {
  // The first error is the cause that is reported; later ones are dropped.
  if (shutdown_) return;
  shutdown_ = true;
  shutdown_err_ = std::move(err);
  // Wakes a reader blocked on the connection; the write side stays open so
  // that queued frames (a go-away above all) still leave.
  ::shutdown(fd_, SHUT_RD);
  accept_cv_.notify_all();
  open_cv_.notify_all();
  writer_cv_.notify_all();
  write_done_cv_.notify_all();
  ping_cv_.notify_all();
  timer_cv_.notify_all();
  // Readers and writers wait on their own stream's condition variables, so each stream has to be
  // woken separately.
  for (auto& [id, s] : streams_) {
    s->recv_cv.notify_all();
    s->send_cv.notify_all();
  }
}

// Takes the stream out of the session once; repeated calls do nothing. Erasing drops the table's
// reference, so the caller must hold one of its own, as s is still a reference to that state.
void SessionCore::RemoveLocked(StreamState& s) {
  if (!s.in_session) return;
  s.in_session = false;
  // A stream that ends before it is acknowledged must still give back its slot in pending_opens_,
  // or Open would in time block for good.
  AckedLocked(s);
  s.close_deadline.reset();
  streams_.erase(s.id);
}

void SessionCore::AckedLocked(StreamState& s) {
  s.open_deadline.reset();
  // The acked flag makes the count drop once per stream, however many ACK frames arrive.
  if (s.opened_locally && !s.acked) {
    s.acked = true;
    --pending_opens_;
    open_cv_.notify_one();
  }
}

void SessionCore::ProcessFlagsLocked(StreamState& s, uint16_t flags) {
  if (flags & kFlagACK) AckedLocked(s);
  if (flags & kFlagFIN) {
    s.remote_fin = true;
    s.recv_cv.notify_all();
    // Both directions have ended, so the session forgets the stream. Data already buffered stays
    // readable through the Stream handle, which shares the state.
    if (s.local_fin) RemoveLocked(s);
  }
  if (flags & kFlagRST) {
    s.reset = true;
    s.recv_cv.notify_all();
    s.send_cv.notify_all();
    RemoveLocked(s);
  }
}

// Tops the peer's credit up to the configured maximum. With flags set the frame is sent even for
// zero credit, because it also serves to carry SYN, ACK or FIN.
void SessionCore::MaybeSendWindowUpdateLocked(StreamState& s, uint16_t flags) {
  if (s.reset || shutdown_) return;
  // A peer that has finished sending has no use for more credit.
  if (s.remote_fin && flags == 0) return;
  const uint32_t max = config_.max_stream_window_size;
  // Unread bytes plus unused credit is what the peer may already occupy, and only the gap up to
  // the maximum can be granted.
  const uint64_t held = s.buffered + s.recv_window;
  const uint32_t delta = held >= max ? 0 : static_cast<uint32_t>(max - held);
  // Small grants are held back to save frames. With a maximum of 262144, a gap of 100000 waits,
  // while one of 150000 is at least half and is sent.
  if (delta < max / 2 && flags == 0) return;
  // Raised before the frame leaves, so data sent against the new credit passes the window check.
  s.recv_window += delta;
  EnqueueLocked(MakeFrame(FrameType::kWindowUpdate, flags, s.id, delta));
}

// ---------------------------------------------------------------------------
// Writing frames.

void SessionCore::EnqueueLocked(std::string bytes) {
  // Nobody would take the frame off the queue any more, so it is dropped.
  if (writer_exited_) return;
  auto out = std::make_shared<Outgoing>();
  out->bytes = std::move(bytes);
  send_queue_.push_back(std::move(out));
  writer_cv_.notify_one();
}

// Sends one frame and returns once it has been written or has failed. Must be called without mu_.
// Except for a timeout while waiting in the queue, failures come back as SessionShutdown; the
// cause is kept in shutdown_err_.
base::Error SessionCore::SendAndWait(std::string bytes) {
  auto out = std::make_shared<Outgoing>();
  out->bytes = std::move(bytes);
  std::unique_lock lock(mu_);
  if (shutdown_ || writer_exited_) return SessionShutdown();
  // Both conditions matter: with frames queued, a direct write would overtake them, and with a
  // write in progress the bytes of two frames could mix.
  if (!writing_ && send_queue_.empty()) {
    // Nothing waits to go out and nobody writes: the frame goes out from
    // this thread, which spares waking the writer and being woken by it.
    writing_ = true;
    // The write may block, and WriteBatch takes mu_ itself when it fails.
    lock.unlock();
    base::Error err = WriteBatch({out});
    lock.lock();
    writing_ = false;
    // While writing_ was set the writer went back to sleep on any notification, so work that
    // arrived meanwhile needs a new one.
    if (!send_queue_.empty() || shutdown_) writer_cv_.notify_one();
    if (err) {
      FailLocked(err);
      return SessionShutdown();
    }
    return {};
  }
  // The frame is shared with the queue because this caller may give up at the deadline while the
  // writer still holds it.
  send_queue_.push_back(out);
  writer_cv_.notify_one();
  const auto deadline = Clock::now() + config_.connection_write_timeout;
  while (!out->done) {
    // The frame may have finished just as the wait expired, so done is checked again under the
    // lock.
    if (write_done_cv_.wait_until(lock, deadline) == std::cv_status::timeout && !out->done) {
      if (shutdown_) return SessionShutdown();
      Log("error", "connection write timeout");
      FailLocked(ConnectionWriteTimeout());
      return ConnectionWriteTimeout();
    }
  }
  return out->err;
}

void SessionCore::SendLoop() {
  for (;;) {
    std::vector<std::shared_ptr<Outgoing>> batch;
    {
      std::unique_lock lock(mu_);
      // writing_ keeps the writer off the socket while SendAndWait writes directly.
      writer_cv_.wait(lock, [&] { return !writing_ && (!send_queue_.empty() || shutdown_); });
      // An empty queue gets past the wait only on shutdown, so the loop leaves after everything
      // queued has been taken.
      if (send_queue_.empty()) break;
      batch.assign(send_queue_.begin(), send_queue_.end());
      send_queue_.clear();
      writing_ = true;
    }
    base::Error err = WriteBatch(batch);
    std::lock_guard lock(mu_);
    writing_ = false;
    for (auto& out : batch) {
      out->done = true;
      // Waiting callers see a plain shutdown; FailLocked below records the actual cause.
      if (err) out->err = SessionShutdown();
    }
    write_done_cv_.notify_all();
    if (err) {
      FailLocked(err);
      break;
    }
  }
  // Whatever ended the session, the peer learns of it by end of file once
  // the last frames have left.
  ::shutdown(fd_, SHUT_WR);
  std::lock_guard lock(mu_);
  // From here EnqueueLocked and SendAndWait refuse frames. Those still queued are marked failed,
  // so that no caller waits for a write that will not come.
  writer_exited_ = true;
  for (auto& out : send_queue_) {
    out->done = true;
    out->err = SessionShutdown();
  }
  send_queue_.clear();
  write_done_cv_.notify_all();
}

// Writes the frames in order, gathering up to 64 per system call; 100 queued frames need at least
// two calls. It locks mu_ on failure, so the caller must not hold it.
base::Error SessionCore::WriteBatch(const std::vector<std::shared_ptr<Outgoing>>& batch) {
  constexpr size_t kMaxIov = 64;
  size_t next = 0;    // first item not yet fully written
  size_t offset = 0;  // bytes of batch[next] already written
  while (next < batch.size()) {
    std::array<iovec, kMaxIov> iov;
    size_t count = 0;
    for (size_t i = next; i < batch.size() && count < kMaxIov; ++i) {
      const std::string& b = batch[i]->bytes;
      // Only the first item can be partly written, so only it skips bytes.
      const size_t skip = i == next ? offset : 0;
      iov[count++] = iovec{const_cast<char*>(b.data()) + skip, b.size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because taking the lock or logging may change errno.
      const int e = errno;
      std::lock_guard lock(mu_);
      // A failure during shutdown is expected and is not logged.
      if (shutdown_) return SessionShutdown();
      // On a blocking socket this means that the send timeout set in Start ran out.
      if (e == EAGAIN || e == EWOULDBLOCK) {
        Log("error", "connection write timeout");
        return ConnectionWriteTimeout();
      }
      auto err = base::Errorf("failed to write frame: %s", std::strerror(e));
      if (!IsConnectionEnd(e)) Log("error", err.Message());
      return err;
    }
    size_t left = static_cast<size_t>(n);
    // Moves the position past what was sent. With frames of 12 and 20 bytes and 15 sent, the first
    // is complete and offset becomes 3 in the second.
    while (left > 0) {
      const size_t rest = batch[next]->bytes.size() - offset;
      if (left >= rest) {
        left -= rest;
        ++next;
        offset = 0;
      } else {
        offset += left;
        left = 0;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading frames.

base::Error SessionCore::ReadFull(char* p, size_t n) {
  // recv may return less than asked for, so this repeats until n bytes are in. End of file counts
  // as ConnectionClosed even in the middle of a frame.
  while (n > 0) {
    const ssize_t r = ::recv(fd_, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("failed to read: %s", std::strerror(errno));
    }
    if (r == 0) return ConnectionClosed();
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// The unwanted body must still be read, or its bytes would be taken for the next header. 100000
// bytes go in six chunks of 16384 and one of 1696.
base::Error SessionCore::Discard(size_t n) {
  std::array<char, 16384> sink;
  while (n > 0) {
    const size_t chunk = std::min(n, sink.size());
    if (auto err = ReadFull(sink.data(), chunk)) return err;
    n -= chunk;
  }
  return {};
}

// The only reader of the connection. It handles one frame at a time, and any error from reading,
// decoding or handling ends the session.
void SessionCore::RecvLoop() {
  for (;;) {
    std::array<char, kHeaderSize> raw;
    base::Error err = ReadFull(raw.data(), raw.size());
    if (!err) {
      auto header = DecodeHeader(raw);
      if (header) {
        err = HandleFrame(*header);
      } else {
        err = header.error();
        Log("error", base::Sprintf("failed to decode frame header: %s", err));
      }
    }
    if (!err) continue;
    std::lock_guard lock(mu_);
    // FailLocked shuts the read side down to wake this task, so an error after shutdown is no
    // news.
    if (shutdown_) return;
    if (IsProtocolError(err)) {
      // Queued under the same lock as the failure below, so the writer finds it before it can
      // leave.
      EnqueueLocked(
          MakeFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError)));
    } else if (!base::Is(err, ConnectionClosed()) &&
               err.Message().find(std::strerror(ECONNRESET)) == std::string::npos &&
               !base::Is(err, RemoteProtocolError()) && !base::Is(err, RemoteInternalError())) {
      Log("error", base::Sprintf("failed to read frame: %s", err));
    }
    FailLocked(err);
    return;
  }
}

base::Error SessionCore::HandleFrame(const Header& h) {
  switch (h.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamFrame(h);
    case FrameType::kPing:
      return HandlePing(h);
    case FrameType::kGoAway:
      return HandleGoAway(h);
  }
  // DecodeHeader lets only the four listed types through; this return covers any other value.
  return InvalidMsgType();
}

// Registers a stream opened by the peer. Refusing one with RST returns the null error, since the
// session goes on; HandleStreamFrame then finds no such stream and discards the body. An error
// return ends the session.
base::Error SessionCore::IncomingStream(uint32_t id) {
  std::lock_guard lock(mu_);
  if (local_goaway_) {
    EnqueueLocked(MakeFrame(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return {};
  }
  // The peer's IDs have the opposite parity to ours: a server accepts 1, 3, 5 and a client 2, 4,
  // 6.
  const uint32_t peer_parity = role_ == Role::kServer ? 1 : 0;
  if (id == 0 || id % 2 != peer_parity) {
    Log("error", base::Sprintf("invalid stream ID %d opened by peer", id));
    return InvalidStreamID();
  }
  if (streams_.contains(id)) {
    Log("error", base::Sprintf("duplicate stream declared (stream: %d)", id));
    return DuplicateStream();
  }
  if (accept_queue_.size() >= static_cast<size_t>(config_.accept_backlog)) {
    Log("warn", base::Sprintf("backlog exceeded, forcing stream reset (stream: %d)", id));
    EnqueueLocked(MakeFrame(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return {};
  }
  // No ACK goes out yet. Accept sends it, so the peer's count of pending opens follows what the
  // application has taken.
  auto s = std::make_shared<StreamState>(id, /*local=*/false);
  streams_.emplace(id, s);
  accept_queue_.push_back(std::move(s));
  accept_cv_.notify_one();
  return {};
}

base::Error SessionCore::HandleStreamFrame(const Header& h) {
  if (h.stream_id == 0) {
    Log("error", base::Sprintf("stream frame on the session's ID: %s", h.String()));
    return InvalidStreamID();
  }
  if (h.flags & kFlagSYN) {
    if (auto err = IncomingStream(h.stream_id)) return err;
  }
  const bool is_data = h.type == FrameType::kData;
  // A shared reference keeps the state alive while mu_ is released for reading the body.
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) s = it->second;
    // Checked before the body is allocated, so the credit granted to the peer limits the memory
    // one frame can claim.
    if (s && is_data && h.length > s->recv_window) {
      Log("error", base::Sprintf("receive window exceeded (stream: %d, remain: %d, recv: %d)",
                                 h.stream_id, s->recv_window, h.length));
      return RecvWindowExceeded();
    }
  }
  if (!s) {
    // Frames can still be in flight for a stream that was reset or closed.
    if (is_data && h.length > 0) {
      Log("warn", base::Sprintf("discarding data for stream: %d", h.stream_id));
      return Discard(h.length);
    }
    return {};
  }
  // The window only grows while the body is read, so the check above holds.
  std::string body;
  if (is_data && h.length > 0) {
    // Read without mu_, as a slow peer would otherwise hold up every other stream.
    body.resize(h.length);
    if (auto err = ReadFull(body.data(), body.size())) return err;
  }

  std::lock_guard lock(mu_);
  if (is_data && h.length > 0) {
    // Credit is spent on arrival. It returns through a window update after the data has been read
    // or dropped.
    s->recv_window -= h.length;
    if (s->released) {
      // Nobody will read it: drop it and hand the credit straight back so
      // that a peer still writing is not stalled.
      MaybeSendWindowUpdateLocked(*s, 0);
    } else if (!s->reset) {
      s->buffered += body.size();
      s->recv_chunks.push_back(std::move(body));
      s->recv_cv.notify_all();
    }
  }
  if (!is_data && h.length > 0 && !s->reset) {
    // The sum is taken in 64 bits to see the overflow: 4294967000 plus 296 is one more than a
    // 32-bit window can hold.
    if (static_cast<uint64_t>(s->send_window) + h.length > std::numeric_limits<uint32_t>::max()) {
      Log("error", base::Sprintf("window update overflows the send window (stream: %d)", s->id));
      return RecvWindowExceeded();
    }
    s->send_window += h.length;
    s->send_cv.notify_all();
  }
  // Flags come last, so a FIN or RST takes effect after the payload of its own frame.
  ProcessFlagsLocked(*s, h.flags);
  return {};
}

base::Error SessionCore::HandlePing(const Header& h) {
  std::lock_guard lock(mu_);
  if (h.flags & kFlagSYN) {
    // The answer echoes the ping value, which is how the sender matches it.
    EnqueueLocked(MakeFrame(FrameType::kPing, kFlagACK, 0, h.length));
    return {};
  }
  if (h.flags & kFlagACK) {
    // Keep-alives and Ping draw values from the same counter, so an answer to one is not taken for
    // the other.
    if (keepalive_outstanding_ && h.length == keepalive_id_) {
      keepalive_outstanding_ = false;
      timer_cv_.notify_all();
    }
    // An answer that comes after Ping has given up finds no entry and is ignored.
    if (auto it = pings_.find(h.length); it != pings_.end()) {
      *it->second = true;
      ping_cv_.notify_all();
    }
  }
  return {};
}

base::Error SessionCore::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal: {
      std::lock_guard lock(mu_);
      // A normal go-away only stops new opens; existing streams carry on.
      remote_goaway_ = true;
      open_cv_.notify_all();
      return {};
    }
    case GoAwayCode::kProtocolError:
      Log("error", "received protocol error go away");
      return RemoteProtocolError();
    case GoAwayCode::kInternalError:
      Log("error", "received internal error go away");
      return RemoteInternalError();
  }
  Log("error", base::Sprintf("received unexpected go away (code: %d)", h.length));
  return InvalidMsgType();
}

// ---------------------------------------------------------------------------
// Timers.

void SessionCore::TimerLoop() {
  // Holds mu_ except while waiting. Each round handles what is due, works out the earliest
  // deadline left and sleeps until then or until notified.
  std::unique_lock lock(mu_);
  auto next_keepalive = Clock::now() + config_.keep_alive_interval;
  while (!shutdown_) {
    const auto now = Clock::now();
    // The maximum stands for no deadline at all.
    auto next = Clock::time_point::max();
    if (config_.enable_keep_alive) {
      if (keepalive_outstanding_) {
        if (now >= keepalive_deadline_) {
          Log("error", base::Sprintf("keepalive failed: %s", Timeout()));
          FailLocked(KeepAliveTimeout());
          break;
        }
        next = keepalive_deadline_;
      } else {
        if (now >= next_keepalive) {
          keepalive_id_ = next_ping_id_++;
          keepalive_outstanding_ = true;
          // With the default settings the first ping goes out after 30 seconds, and the session
          // fails if no answer arrives within 10 more.
          keepalive_deadline_ = now + config_.connection_write_timeout;
          EnqueueLocked(MakeFrame(FrameType::kPing, kFlagSYN, 0, keepalive_id_));
          next_keepalive = now + config_.keep_alive_interval;
          next = keepalive_deadline_;
        }
        next = std::min(next, next_keepalive);
      }
    }
    // Collected first, because RemoveLocked erases from the table and would upset the loop over
    // it.
    std::vector<std::shared_ptr<StreamState>> expired;
    bool open_failed = false;
    for (auto& [id, s] : streams_) {
      if (const auto& open = s->open_deadline) {
        if (now >= *open) {
          Log("error", base::Sprintf("aborted stream open (stream: %d): %s", id, Timeout()));
          open_failed = true;
          break;
        }
        next = std::min(next, *open);
      }
      if (const auto& close = s->close_deadline) {
        if (now >= *close) {
          expired.push_back(s);
        } else {
          next = std::min(next, *close);
        }
      }
    }
    if (open_failed) {
      FailLocked(StreamOpenTimeout());
      break;
    }
    for (auto& s : expired) {
      // The peer never closed its side: abort the stream rather than keep
      // its state forever.
      EnqueueLocked(MakeFrame(FrameType::kWindowUpdate, kFlagRST, s->id, 0));
      s->reset = true;
      RemoveLocked(*s);
    }
    // Time has passed and the table has changed, so the deadlines are worked out again.
    if (!expired.empty()) continue;
    // Without a deadline only a notification can end the wait, so code that sets one, such as Open
    // and StreamClose, must notify timer_cv_.
    if (next == Clock::time_point::max()) {
      timer_cv_.wait(lock);
    } else {
      timer_cv_.wait_until(lock, next);
    }
  }
  // Copied while mu_ is still held.
  base::Error cause = shutdown_err_;
  lock.unlock();
  // Outside the lock: callbacks on the done context may call back into us.
  cancel_done_(cause);
}

// ---------------------------------------------------------------------------
// Session operations.

base::Result<std::shared_ptr<Stream>> SessionCore::Accept(const base::Context& ctx) {
  // Registered before mu_ is taken, since the callback locks it too. Notifying under the lock
  // means a cancellation cannot slip in between the check of ctx and the wait.
  base::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    accept_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (shutdown_) return base::Fail(SessionShutdown());
    // A stream already queued is handed out even if ctx has ended, but not after shutdown.
    if (!accept_queue_.empty()) break;
    if (ctx.Done()) return base::Fail(ctx.Err());
    accept_cv_.wait(lock);
  }
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  // This ACK also frees a slot for the peer's next open.
  MaybeSendWindowUpdateLocked(*s, kFlagACK);
  return std::make_shared<Stream>(shared_from_this(), std::move(s));
}

base::Result<std::shared_ptr<Stream>> SessionCore::Open(const base::Context& ctx) {
  base::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    open_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // As many unacknowledged opens as the peer's backlog holds; more would
  // only be reset.
  for (;;) {
    if (shutdown_) return base::Fail(SessionShutdown());
    if (remote_goaway_) return base::Fail(RemoteGoAway());
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (pending_opens_ < config_.accept_backlog) break;
    open_cv_.wait(lock);
  }
  // Checked before the counter is narrowed to a 32-bit ID, so IDs do not wrap round and repeat.
  if (next_stream_id_ > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(StreamsExhausted());
  }
  const auto id = static_cast<uint32_t>(next_stream_id_);
  // Steps of two keep this side's parity.
  next_stream_id_ += 2;
  auto s = std::make_shared<StreamState>(id, /*local=*/true);
  streams_.emplace(id, s);
  ++pending_opens_;
  if (config_.stream_open_timeout > Clock::duration::zero()) {
    s->open_deadline = Clock::now() + config_.stream_open_timeout;
    timer_cv_.notify_all();
  }
  // The SYN travels on a window update that also raises the credit. With a maximum of 1048576 it
  // grants 786432 on top of the initial 262144. Open returns without waiting for the ACK.
  MaybeSendWindowUpdateLocked(*s, kFlagSYN);
  return std::make_shared<Stream>(shared_from_this(), std::move(s));
}

base::Result<Clock::duration> SessionCore::Ping() {
  std::unique_lock lock(mu_);
  if (shutdown_) return base::Fail(SessionShutdown());
  const uint32_t id = next_ping_id_++;
  bool answered = false;
  // HandlePing writes through this pointer to a local. That holds because the entry is erased
  // under mu_ before the function returns.
  pings_[id] = &answered;
  EnqueueLocked(MakeFrame(FrameType::kPing, kFlagSYN, 0, id));
  const auto start = Clock::now();
  const auto deadline = start + config_.connection_write_timeout;
  while (!answered && !shutdown_) {
    if (ping_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  pings_.erase(id);
  // An answer counts even if the timeout or a shutdown came at the same moment.
  if (answered) return Clock::now() - start;
  if (shutdown_) return base::Fail(SessionShutdown());
  return base::Fail(Timeout());
}

base::Error SessionCore::GoAway() {
  std::unique_lock lock(mu_);
  if (shutdown_) return SessionShutdown();
  // IncomingStream refuses new streams from now on, while open ones continue and this side may
  // still open more.
  local_goaway_ = true;
  EnqueueLocked(MakeFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal)));
  return {};
}

// ---------------------------------------------------------------------------
// Stream operations.

base::Result<size_t> SessionCore::StreamRead(StreamState& s, const base::Context& ctx,
                                             std::span<char> buf) {
  base::DoneRegistration reg = ctx.OnDone([this, &s] {
    std::lock_guard lock(mu_);
    s.recv_cv.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // The order of these checks decides the outcome. A reset discards unread data, while after a
    // FIN or a shutdown the buffered bytes are still delivered before the end or the error is
    // reported.
    if (s.released) return base::Fail(StreamClosed());
    if (s.reset) return base::Fail(StreamReset());
    if (s.buffered > 0) break;
    if (s.remote_fin) return 0;
    if (shutdown_) return base::Fail(SessionShutdown());
    if (ctx.Done()) return base::Fail(ctx.Err());
    s.recv_cv.wait(lock);
  }
  size_t n = 0;
  // One read can span several chunks. With "hello" and "world" buffered and room for 7, it copies
  // 5 and 2, and recv_offset stays at 2 in the second chunk.
  while (n < buf.size() && !s.recv_chunks.empty()) {
    std::string& front = s.recv_chunks.front();
    const size_t take = std::min(buf.size() - n, front.size() - s.recv_offset);
    std::memcpy(buf.data() + n, front.data() + s.recv_offset, take);
    n += take;
    s.recv_offset += take;
    if (s.recv_offset == front.size()) {
      s.recv_chunks.pop_front();
      s.recv_offset = 0;
    }
  }
  s.buffered -= n;
  // Reading frees room, which may now be enough for a window update.
  MaybeSendWindowUpdateLocked(s, 0);
  return n;
}

base::Result<size_t> SessionCore::StreamWrite(StreamState& s, const base::Context& ctx,
                                              std::string_view data) {
  base::DoneRegistration reg = ctx.OnDone([this, &s] {
    std::lock_guard lock(mu_);
    s.send_cv.notify_all();
  });
  size_t total = 0;
  // Sends the data in frames no larger than the peer's credit. With 262144 of credit, 300000 bytes
  // go out as one full frame, and the other 37856 wait for a window update. An error does not tell
  // how much was already sent.
  while (total < data.size()) {
    std::string frame;
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (s.reset) return base::Fail(StreamReset());
        if (s.local_fin) return base::Fail(StreamClosed());
        if (shutdown_) return base::Fail(SessionShutdown());
        if (ctx.Done()) return base::Fail(ctx.Err());
        if (s.send_window > 0) break;
        s.send_cv.wait(lock);
      }
      n = std::min<size_t>(s.send_window, data.size() - total);
      // Taken before the lock is released, so two writers on one stream cannot spend the same
      // credit.
      s.send_window -= static_cast<uint32_t>(n);
      frame = MakeFrame(FrameType::kData, 0, s.id, static_cast<uint32_t>(n), data.substr(total, n));
    }
    // Waiting for the write slows the caller down to the speed of the connection.
    if (auto err = SendAndWait(std::move(frame))) return base::Fail(err);
    total += n;
  }
  return total;
}

base::Error SessionCore::StreamCloseWrite(StreamState& s) {
  std::lock_guard lock(mu_);
  if (s.reset) return StreamReset();
  if (s.local_fin) return {};
  if (shutdown_) return SessionShutdown();
  // Later writes fail with StreamClosed, and writers waiting for credit are woken to see it.
  // Reading goes on.
  s.local_fin = true;
  s.send_cv.notify_all();
  MaybeSendWindowUpdateLocked(s, kFlagFIN);
  if (s.remote_fin) RemoveLocked(s);
  return {};
}

// Gives up both directions: unread data is dropped and a FIN is sent unless one already was. The
// peer may go on sending; HandleStreamFrame throws that data away and returns the credit.
base::Error SessionCore::StreamClose(StreamState& s) {
  std::lock_guard lock(mu_);
  if (s.released) return {};
  s.released = true;
  s.recv_chunks.clear();
  s.recv_offset = 0;
  s.buffered = 0;
  s.recv_cv.notify_all();
  if (s.reset || shutdown_) return {};
  if (!s.local_fin) {
    s.local_fin = true;
    s.send_cv.notify_all();
    MaybeSendWindowUpdateLocked(s, kFlagFIN);
  }
  if (s.remote_fin) {
    RemoveLocked(s);
  } else if (s.in_session && config_.stream_close_timeout > Clock::duration::zero()) {
    // The peer still has to send its FIN. This deadline lets TimerLoop reset the stream if it does
    // not.
    s.close_deadline = Clock::now() + config_.stream_close_timeout;
    timer_cv_.notify_all();
  }
  return {};
}

base::Error SessionCore::ResetStream(StreamState& s) {
  std::lock_guard lock(mu_);
  // A stream that both sides have finished has already left the session, so there is nothing to
  // abort.
  if (s.reset || !s.in_session) return {};
  s.reset = true;
  s.recv_cv.notify_all();
  s.send_cv.notify_all();
  if (!shutdown_) EnqueueLocked(MakeFrame(FrameType::kWindowUpdate, kFlagRST, s.id, 0));
  RemoveLocked(s);
  return {};
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Public handles.

Stream::Stream(std::shared_ptr<internal::SessionCore> core,
               std::shared_ptr<internal::StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

// Dropping the last handle closes the stream. The handle shares ownership of the core, so this
// also works after the Session is gone.
Stream::~Stream() { (void)core_->StreamClose(*state_); }

uint32_t Stream::StreamID() const { return state_->id; }

// The background context does not end, so this read can be stopped only by data, a FIN, a reset, a
// local close or a shutdown.
base::Result<size_t> Stream::Read(std::span<char> buf) {
  return core_->StreamRead(*state_, base::Context::Background(), buf);
}

base::Result<size_t> Stream::Read(const base::Context& ctx, std::span<char> buf) {
  return core_->StreamRead(*state_, ctx, buf);
}

base::Result<size_t> Stream::Write(std::string_view data) {
  return core_->StreamWrite(*state_, base::Context::Background(), data);
}

base::Result<size_t> Stream::Write(const base::Context& ctx, std::string_view data) {
  return core_->StreamWrite(*state_, ctx, data);
}

base::Error Stream::CloseWrite() { return core_->StreamCloseWrite(*state_); }
base::Error Stream::Close() { return core_->StreamClose(*state_); }
base::Error Stream::Reset() { return core_->ResetStream(*state_); }

Session::Session(std::shared_ptr<internal::SessionCore> core) : core_(std::move(core)) {}

Session::~Session() { (void)Close(); }

base::Result<std::unique_ptr<Session>> Session::Start(Role role, base::UniqueFd fd, Config config) {
  // Checked before any task starts, because the core uses these values without testing them again.
  if (auto err = VerifyConfig(config)) return base::Fail(err);
  // Shared, because Accept and Open give each Stream a reference to the core.
  auto core = std::make_shared<internal::SessionCore>(role, std::move(fd), std::move(config));
  // A session without all of its tasks would stall: it ends (joining those
  // that started, closing the connection) and the caller gets the reason.
  if (auto err = core->Start()) {
    (void)core->Close();
    return base::Fail(base::Errorf("cannot start the session: %w", err));
  }
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

base::Result<std::unique_ptr<Session>> Session::Server(base::UniqueFd fd, Config config) {
  return Start(Role::kServer, std::move(fd), std::move(config));
}

base::Result<std::unique_ptr<Session>> Session::Client(base::UniqueFd fd, Config config) {
  return Start(Role::kClient, std::move(fd), std::move(config));
}

base::Result<std::shared_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  return core_->Accept(ctx);
}

base::Result<std::shared_ptr<Stream>> Session::Open(const base::Context& ctx) {
  return core_->Open(ctx);
}

base::Result<std::chrono::steady_clock::duration> Session::Ping() { return core_->Ping(); }
base::Error Session::GoAway() { return core_->GoAway(); }
base::Error Session::Close() { return core_->Close(); }
bool Session::IsClosed() const { return core_->IsClosed(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }
// Cancelled by TimerLoop as it ends, with the first fatal error as the cause.
base::Context Session::Done() const { return core_->Done(); }

}  // namespace platform::yamux
