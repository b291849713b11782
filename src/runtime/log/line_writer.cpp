#include "runtime/log/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string_view>
#include <utility>

#include "base/fiber.h"
#include "base/thread.h"
#include "base/thread_signals.h"

namespace runtime::log {

namespace {

// Writes all of `data`; true unless the reader has gone away (EPIPE). Other
// failures end the write too.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EPIPE;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Takes back the SIGPIPE a write raised on this thread, which holds it back.
void DiscardPendingSigpipe(const sigset_t& pipe_only) {
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

// Writes all of `data` to `fd`. A reader that has gone away must not kill the
// process through SIGPIPE, so the signal is held back on this thread while
// writing (threads that hold it back for good skip that) and a SIGPIPE raised
// by the write is discarded. Failures are dropped: a lost log line never stops
// the caller.
void WriteLine(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (base::SigpipeBlockedOnThisThread()) {
    if (!WriteAll(fd, data)) DiscardPendingSigpipe(pipe_only);
    return;
  }
  sigset_t old_mask, pending;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  if (!WriteAll(fd, data) && !was_pending) DiscardPendingSigpipe(pipe_only);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Whether a write of `size` bytes to `fd` returns at once. A pipe that polls
// writable has at least a page free, and a write of at most PIPE_BUF bytes
// needs no more; files and a reader that has gone away never make a write
// wait. Longer lines are not written by their caller.
bool WritesAtOnce(int fd, size_t size) {
  if (size > PIPE_BUF) return false;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

// The writer thread takes no signal meant for the process: it may wait in a
// write for as long as the reader sleeps. Faults stay with it, so does the
// CPU profiler's SIGPROF (sent to whichever thread is running), and SIGPIPE
// is held back as on the task workers.
void KeepProcessSignalsAway() {
  sigset_t all;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPROF}) {
    sigdelset(&all, sig);
  }
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  base::BlockSigpipeOnThisThread();
}

// How long the writer thread gathers fibers' lines after a round of writes.
constexpr std::chrono::milliseconds kGatherTime(5);

}  // namespace

std::shared_ptr<LineWriter> LineWriter::New(Options options) {
  return std::make_shared<LineWriter>(options);
}

const std::shared_ptr<LineWriter>& LineWriter::Process() {
  // Never destroyed: lines may still be written while the process exits.
  static auto* writer = new std::shared_ptr<LineWriter>(New(Options{}));
  return *writer;
}

void LineWriter::Submit(const std::shared_ptr<LineStream>& stream, std::string line,
                        bool droppable) {
  if (stream->fd < 0) return;
  const bool on_fiber = base::OnFiber();
  std::unique_lock lock(mu_);
  if (!on_fiber && queue_.empty() && !writing_) {
    // Nothing to keep order with: the caller writes its line itself when
    // that cannot make it wait.
    writing_ = true;
    lock.unlock();
    const bool at_once = WritesAtOnce(stream->fd, line.size());
    if (at_once) WriteLine(stream->fd, line);
    lock.lock();
    writing_ = false;
    if (at_once) {
      WroteLocked();
      if (!queue_.empty()) {
        if (thread_sleeping_) work_.notify_one();
        if (!thread_running_) DrainLocked(lock);
      }
      return;
    }
  }
  if (droppable && queued_bytes_ + line.size() > options_.max_queued_bytes) {
    if (stream->dropped++ == 0) dropping_.push_back(stream);
    return;
  }
  const uint64_t seq = next_seq_++;
  queued_bytes_ += line.size();
  queue_.push_back(Entry{stream, std::move(line), seq});
  if (!EnsureThreadLocked()) {
    // Better a caller that waits than a line lost.
    DrainLocked(lock);
  } else if (thread_sleeping_ || !on_fiber || queued_bytes_ > options_.max_queued_bytes / 2) {
    // A fiber's line waits for the thread's next round unless the thread
    // sleeps for good or the queue fills up; a caller that waits for its
    // line wakes it at once.
    work_.notify_one();
  }
  // Once the stream has stalled, lines no longer wait for it one by one.
  if (on_fiber || stalled_) return;
  WaitLocked(lock, [&] { return written_seq_ >= seq; });
}

bool LineWriter::Flush() {
  std::unique_lock lock(mu_);
  work_.notify_one();
  return WaitLocked(lock, [&] { return queue_.empty() && !writing_ && dropping_.empty(); });
}

void LineWriter::WroteLocked() {
  ++lines_written_;
  stalled_ = false;
  if (queue_.empty() && !dropping_.empty()) {
    for (const auto& stream : dropping_) {
      std::string report = stream->dropped_line(stream->dropped);
      stream->dropped = 0;
      queued_bytes_ += report.size();
      queue_.push_back(Entry{stream, std::move(report), next_seq_++});
    }
    dropping_.clear();
  }
  written_.notify_all();
}

void LineWriter::DrainLocked(std::unique_lock<std::mutex>& lock) {
  while (!writing_ && !queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    WriteLine(entry.stream->fd, entry.line);
    lock.lock();
    writing_ = false;
    queued_bytes_ -= entry.line.size();
    written_seq_ = entry.seq;
    WroteLocked();
  }
}

bool LineWriter::EnsureThreadLocked() {
  if (thread_running_) return true;
  base::Error err = base::StartDetachedThread("log-writer", [self = shared_from_this()] {
    KeepProcessSignalsAway();
    self->Run();
  });
  thread_running_ = !err;
  return thread_running_;
}

void LineWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    DrainLocked(lock);
    // Lines that fibers log meanwhile are written in one round a little
    // later, rather than each waking this thread: a wake-up costs the
    // fiber's worker a system call and both threads a switch.
    work_.wait_for(lock, kGatherTime);
    while (queue_.empty() || writing_) {
      thread_sleeping_ = true;
      work_.wait(lock);
      thread_sleeping_ = false;
    }
  }
}

bool LineWriter::WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  uint64_t seen = lines_written_;
  auto deadline = std::chrono::steady_clock::now() + options_.stall;
  while (!done()) {
    if (written_.wait_until(lock, deadline) == std::cv_status::timeout && !done() &&
        lines_written_ == seen) {
      stalled_ = true;
      return false;
    }
    if (lines_written_ != seen) {
      seen = lines_written_;
      deadline = std::chrono::steady_clock::now() + options_.stall;
    }
  }
  return true;
}

}  // namespace runtime::log
