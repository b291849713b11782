// A logger for tests that keeps every call instead of writing it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/backend/log/logger.h"

namespace testing_support {

struct LoggedLine {
  runtime::log::Level level;
  std::string message;
  std::vector<runtime::log::Value> args;
};

class CaptureLogger : public runtime::log::Logger {
 public:
  void Log(runtime::log::Level level, std::string_view message,
           std::span<const runtime::log::Value> args) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message), {args.begin(), args.end()}});
  }
  runtime::log::Level level() const override { return runtime::log::Level::kDebug; }
  std::shared_ptr<runtime::log::Logger> With(std::span<const runtime::log::Value>) const override {
    return nullptr;
  }
  std::shared_ptr<runtime::log::Logger> FromContext(const base::Context&) const override {
    return nullptr;
  }
  using runtime::log::Logger::With;

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The text of a string or error argument value, for assertions.
  static std::string Text(const runtime::log::Value& v) {
    if (auto s = std::get_if<std::string>(&v.get())) return *s;
    if (auto e = std::get_if<base::Error>(&v.get())) return e->Message();
    return "<non-text>";
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedLine> lines_;
};

}  // namespace testing_support
