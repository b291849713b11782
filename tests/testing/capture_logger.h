// A logger for tests that keeps every call instead of writing it. Loggers
// derived with With keep theirs in the same list (their implied pairs are
// not recorded).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log/logger.h"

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
    std::lock_guard lock(state_->mu);
    state_->lines.push_back({level, std::string(message), {args.begin(), args.end()}});
  }
  runtime::log::Level level() const override { return runtime::log::Level::kDebug; }
  std::shared_ptr<runtime::log::Logger> With(std::span<const runtime::log::Value>) const override {
    auto derived = std::make_shared<CaptureLogger>();
    derived->state_ = state_;
    return derived;
  }
  std::shared_ptr<runtime::log::Logger> FromContext(const base::Context&) const override {
    return nullptr;
  }
  using runtime::log::Logger::With;

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

  // The text of a string or error argument value, for assertions.
  static std::string Text(const runtime::log::Value& v) {
    if (auto s = std::get_if<std::string>(&v.get())) return *s;
    if (auto e = std::get_if<base::Error>(&v.get())) return e->Message();
    return "<non-text>";
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<LoggedLine> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
