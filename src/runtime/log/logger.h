// The logging interface every part of the system logs through: a fixed
// message and alternating keys and values.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runtime/log/value.h"

namespace runtime::log {

class LineWriter;

enum class Level { kNoLevel = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one line at `level` when it passes the threshold. `args` alternate
  // keys and values.
  virtual void Log(Level level, std::string_view message, std::span<const Value> args) = 0;

  // Debug when the threshold is debug or trace; info, warn or error when it
  // is that level; otherwise no level.
  virtual Level level() const = 0;

  // A logger with the same output, lock and threshold and these implied pairs.
  virtual std::shared_ptr<Logger> With(std::span<const Value> args) const = 0;

  // This logger with the pairs the call context carries applied.
  virtual std::shared_ptr<Logger> FromContext(const base::Context& ctx) const = 0;

  void Trace(std::string_view message, std::initializer_list<Value> args = {}) {
    Log(Level::kTrace, message, std::span<const Value>(args.begin(), args.size()));
  }
  void Debug(std::string_view message, std::initializer_list<Value> args = {}) {
    Log(Level::kDebug, message, std::span<const Value>(args.begin(), args.size()));
  }
  void Info(std::string_view message, std::initializer_list<Value> args = {}) {
    Log(Level::kInfo, message, std::span<const Value>(args.begin(), args.size()));
  }
  void Warn(std::string_view message, std::initializer_list<Value> args = {}) {
    Log(Level::kWarn, message, std::span<const Value>(args.begin(), args.size()));
  }
  void Error(std::string_view message, std::initializer_list<Value> args = {}) {
    Log(Level::kError, message, std::span<const Value>(args.begin(), args.size()));
  }
  std::shared_ptr<Logger> With(std::initializer_list<Value> args) const {
    return With(std::span<const Value>(args.begin(), args.size()));
  }
};

// A logger writing JSON lines to the process's standard error (as it is when
// the logger is made) at the debug threshold.
std::shared_ptr<Logger> New();

// The seams of a JSON-lines logger. Every field has a production default.
struct JsonLoggerOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Seconds east of UTC of the local zone at the given instant.
  using UtcOffset = std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>;

  Level threshold = Level::kDebug;
  // Where lines go. Negative: a duplicate of file descriptor 2 taken when the
  // logger is made and owned by it, so that a later redirection of standard
  // error does not move the log stream. A given descriptor is borrowed: the
  // caller keeps it open for as long as the logger lives and its lines may
  // still be queued (see Flush).
  int fd = -1;
  // Who writes the lines; the process-wide writer when empty. Loggers that
  // share a stream must share a writer for their lines to keep their order.
  std::shared_ptr<LineWriter> writer;
  // The time of a line; the system clock when empty.
  Clock now;
  // The zone of the line's timestamp; the process's local zone when empty.
  UtcOffset utc_offset;
  // Written as "@module" when not empty.
  std::string name;
};

// A logger writing one JSON object per line. A line logged on a fiber is
// queued and written by the writer's thread, so that a reader of the stream
// that falls behind never holds up the fiber's worker; a line logged on any
// other thread is written when the call returns, unless the stream has taken
// nothing for a while (LineWriter). Debug and trace lines are dropped while
// far too many are queued, and a warning line says how many, with the key
// "count", once the queue has drained. Lines of all loggers on one writer
// reach their streams whole and in the order they were logged.
std::shared_ptr<Logger> NewJsonLogger(JsonLoggerOptions options = {});

// Waits until every line logged so far through the process-wide writer is
// written, or until the stream has taken nothing for a while; true when all
// were written.
bool Flush();

// Like New, at the trace threshold: the serving layer's own logger.
std::shared_ptr<Logger> NewTraceLogger();

// The runtime's process-wide logger (debug threshold, standard error as it was
// at process start). Made before main runs, so the handshake's redirection of
// standard error never reaches it.
std::shared_ptr<Logger> DefaultLogger();

// Replaces the process-wide logger and returns the previous one. For tests
// that need to see what the runtime logs.
std::shared_ptr<Logger> SetDefaultLogger(std::shared_ptr<Logger> logger);

// The local zone's offset from UTC at `t`, as the C library sees it.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

// The "@timestamp" text: local date and time with microseconds (cut, not
// rounded) and "Z" for a zero offset, else ±hh:mm.
std::string FormatLineTimestamp(std::chrono::system_clock::time_point t,
                                std::chrono::seconds utc_offset);

// The name of a level as written in "@level"; empty for no level.
std::string_view LevelName(Level level);

}  // namespace runtime::log
