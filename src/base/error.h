// Errors are values: a cheap, copyable handle (null means "no error") with a
// text, an optional wrapped cause that stays reachable, and an optional typed
// payload for matching with As<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace base {

class [[nodiscard]] Error {
 public:
  // The null error: no failure.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // An error with the given full text that wraps `cause` (which stays reachable).
  static Error Wrap(std::string text, Error cause);
  // An error carrying a typed payload, matched by As<T>. `text` is its full text.
  template <class T>
  static Error WithPayload(T payload, std::string text, Error cause = {});

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for the null error.
  const std::string& Message() const;
  // The wrapped cause, or the null error.
  Error Unwrap() const;

  // Identity: two handles are the same error when they share one value.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  template <class T>
  friend const T* As(const Error& err);

  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// Builds the failure side of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// True when `err` or any error it wraps is `target` (same identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T along the chain of `err`, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (auto rep = err.rep_; rep != nullptr; rep = rep->cause) {
    if (rep->payload && rep->payload_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(rep->payload.get());
    }
  }
  return nullptr;
}

template <class T>
Error Error::WithPayload(T payload, std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->payload_type = typeid(T);
  return Error(std::move(rep));
}

// Sentinels of cancellation. Compare with Is().
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

}  // namespace base
