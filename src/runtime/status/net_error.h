// Marks for transport failures, so that error classification can tell a
// network timeout or a refused connection from a fault of the plugin. Code
// that talks to the network attaches these as payloads (or wraps the
// sentinels) instead of inventing its own shapes.
#pragma once

#include <string>

#include "base/error.h"

namespace runtime::status {

// A failed network operation ("dial", "read", "write", ...).
struct NetOpError {
  std::string op{};
  bool timeout = false;
};

// A failed request to a URL.
struct URLError {
  std::string op{};
  std::string url{};
  bool timeout = false;
};

// "i/o timeout": a read or write deadline of a connection passed.
const base::Error& ErrIODeadlineExceeded();
// "connection refused".
const base::Error& ErrConnectionRefused();
// "permission denied".
const base::Error& ErrPermission();

// The payload of type T held by `err` itself, not by an error it wraps.
template <class T>
const T* PayloadAt(const base::Error& err) {
  const T* here = base::As<T>(err);
  return here != nullptr && here != base::As<T>(err.Unwrap()) ? here : nullptr;
}

// The text of a system error number in the lower-case form network errors
// are matched by ("connection refused", "no such file or directory").
std::string ErrnoText(int err);

// True when `err` itself (not what it wraps) reports a timeout: a network or
// URL error marked as one, a passed context deadline or the i/o deadline.
bool IsTimeoutAt(const base::Error& err);
// True when `err` or any error it wraps reports a timeout.
bool IsTimeoutError(const base::Error& err);

}  // namespace runtime::status
