// The logging interface every part of the system logs through: a fixed
// message and alternating keys and values.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runtime/backend/log/value.h"

namespace runtime::log {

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

}  // namespace runtime::log
