/*
 * Supplies the shared network error sentinels and recognises timeouts, one link at a time or along
 * a whole chain.
 */
#include "runtime/status/net_error.h"

#include <cstring>

namespace runtime::status {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lowers only an ASCII first letter: "Connection refused" becomes "connection refused".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const base::Error& ErrIODeadlineExceeded() {
  // Built on first use and then shared, so IsTimeoutAt compares against the same error each time.
  static const base::Error err = base::Error::New("i/o timeout");
  return err;
}

const base::Error& ErrConnectionRefused() {
  static const base::Error err = base::Error::New("connection refused");
  return err;
}

const base::Error& ErrPermission() {
  static const base::Error err = base::Error::New("permission denied");
  return err;
}

bool IsTimeoutAt(const base::Error& err) {
  if (err.SameAs(base::DeadlineExceeded()) || err.SameAs(ErrIODeadlineExceeded())) return true;
  // A payload with timeout unset does not settle the matter; the URL check still runs, and
  // IsTimeoutError goes on to the wrapped errors.
  if (const auto* op = PayloadAt<NetOpError>(err); op != nullptr && op->timeout) return true;
  if (const auto* url = PayloadAt<URLError>(err); url != nullptr && url->timeout) return true;
  return false;
}

bool IsTimeoutError(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (IsTimeoutAt(e)) return true;
  }
  return false;
}

}  // namespace runtime::status
