// Cancellation context: an immutable, shareable value carrying cancellation
// (with a cause), an optional deadline and typed values under private keys.
// Children are cancelled with their parent. Waiting code combines "done" with
// its own condition through OnDone, or sleeps with SleepFor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// A private key for context values: its address is its identity.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Keeps a callback registered with Context::OnDone. Destroying (or Reset)
// removes it; once that returns, the callback is not running and never will,
// unless it is the calling thread that runs it. Do not hold a lock that the
// callback takes while the registration goes away.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  Context() : Context(Background()) {}

  bool Done() const;
  // Null while running; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  // The cause given when cancelling, or Err() when none was given.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is). Keep the registration for as long as `fn` may run.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Sleeps for `d` or until the context is done, whichever comes first.
  // Returns the null error after a full sleep, otherwise Err().
  Error SleepFor(Clock::duration d) const;
  // Blocks until the context is done (forever for Background()).
  void WaitDone() const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Cancels the derived context and its children; safe to call more than once
// and from any thread.
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base
