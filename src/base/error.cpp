/*
 * Builds errors as shared records linked by cause: Wrap puts a new text in front, Unwrap steps
 * down, and Is walks the chain looking for a target.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

// A null target matches only a null error; otherwise err itself is compared first, then each cause
// in turn.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

const Error& Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

}  // namespace base
