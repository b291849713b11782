// Writes log lines so that a slow reader of the log stream never holds up a
// fiber worker: lines logged on fibers are queued and written by a thread of
// their own; lines logged elsewhere are written by their caller when nothing
// is queued and the stream has room, else queued and waited for.
//
// Under sustained back-pressure debug and trace lines are dropped and
// counted. Warnings and errors never are, and a fiber does not wait even for
// them: they are few (a failed call logs one), so beyond its bound the queue
// grows only by them, and only while the reader sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace runtime::log {

// A destination of lines: a descriptor and how to say that lines meant for
// it were dropped.
struct LineStream {
  int fd = -1;
  base::UniqueFd owned;  // fd, when the stream made it
  // The whole line (with its line feed) reporting `count` dropped lines.
  std::function<std::string(uint64_t count)> dropped_line;
  // Lines dropped and not reported yet; guarded by the writer's lock.
  uint64_t dropped = 0;
};

class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  struct Options {
    // Bytes of queued lines beyond which droppable lines are dropped.
    size_t max_queued_bytes = 256 * 1024;
    // A caller off a fiber waits for its queued line for as long as lines
    // keep being written, but no longer than this without one being written.
    std::chrono::milliseconds stall = std::chrono::seconds(1);
  };

  // The thread, once started, holds the writer for the rest of the process.
  static std::shared_ptr<LineWriter> New(Options options);
  explicit LineWriter(Options options) : options_(options) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // The writer every logger of the process shares, so that lines keep one
  // order on the stream they share.
  static const std::shared_ptr<LineWriter>& Process();

  // Writes `line` (ending in a line feed) to `stream` in one write, after
  // every line submitted before it. On a fiber it returns at once; elsewhere
  // once the line is written, or once no line has been written for the stall
  // time. A droppable line is dropped (and counted, to be reported once the
  // queue has drained) while the queue holds more than its bound; other lines
  // are always kept.
  void Submit(const std::shared_ptr<LineStream>& stream, std::string line, bool droppable);

  // Waits until every line submitted so far is written, or until no line has
  // been written for the stall time. True when all were written.
  bool Flush();

 private:
  struct Entry {
    std::shared_ptr<LineStream> stream;
    std::string line;
    uint64_t seq;
  };

  // Marks a line as written: wakes whoever waits for it and reports dropped
  // lines once the queue is empty. Called with `mu_` held.
  void WroteLocked();
  // Writes queued lines while nobody else writes. Called with `mu_` held.
  void DrainLocked(std::unique_lock<std::mutex>& lock);
  // Starts the thread that writes queued lines unless it runs; false when it
  // cannot start. Called with `mu_` held.
  bool EnsureThreadLocked();
  void Run();
  // Waits until `done` holds or the stall time passes without a line
  // written. Called with `mu_` held.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);

  const Options options_;
  std::mutex mu_;
  std::condition_variable work_;     // the thread waits for lines
  std::condition_variable written_;  // callers wait for their lines
  std::deque<Entry> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;  // someone writes a line with `mu_` released
  bool thread_running_ = false;
  bool thread_sleeping_ = false;
  // Set when a caller gave up waiting because nothing was written for the
  // stall time; cleared by the next line written. While set, Submit does not
  // wait.
  bool stalled_ = false;
  uint64_t next_seq_ = 1;
  uint64_t written_seq_ = 0;    // every queued entry up to this one is written
  uint64_t lines_written_ = 0;  // queued or not: tells waiters that lines move
  std::vector<std::shared_ptr<LineStream>> dropping_;  // streams with dropped lines
};

}  // namespace runtime::log
