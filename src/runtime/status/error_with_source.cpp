/*
 * Marks errors with a source by wrapping them, and finds such marks again by walking the chain.
 */
#include "runtime/status/error_with_source.h"

#include "runtime/status/net_error.h"

namespace runtime::status {

base::Error NewErrorWithSource(base::Error err, Source source) {
  if (!err) return err;
  std::string text = err.Message();
  // The error goes in twice: inside the payload, and as the wrapped error that chain walks follow.
  return base::Error::WithPayload(ErrorWithSource(std::move(source), err), std::move(text), err);
}

base::Error DownstreamError(base::Error err) {
  return NewErrorWithSource(std::move(err), SourceDownstream);
}

base::Error PluginError(base::Error err) {
  return NewErrorWithSource(std::move(err), SourcePlugin);
}

bool HasErrorSource(const base::Error& err, const Source& source) {
  const ErrorWithSource target(source, {});
  for (base::Error e = err; e; e = e.Unwrap()) {
    // Looks at one link at a time, so an inner "downstream" mark is found beneath an outer
    // "plugin" one.
    if (const auto* p = PayloadAt<ErrorWithSource>(e); p != nullptr && p->Matches(target)) {
      return true;
    }
  }
  return false;
}

}  // namespace runtime::status
