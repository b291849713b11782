// An error that says where its fault lies. It keeps the inner error's text
// unchanged and wraps it, so chain tests still see the inner error.
#pragma once

#include "base/error.h"
#include "runtime/status/source.h"

namespace runtime::status {

// The payload of a sourced error; find it with base::As<ErrorWithSource>.
class ErrorWithSource {
 public:
  ErrorWithSource(status::Source source, base::Error inner)
      : source_(std::move(source)), inner_(std::move(inner)) {}

  const status::Source& ErrorSource() const { return source_; }
  const status::Source& Source() const { return source_; }
  const base::Error& Unwrap() const { return inner_; }
  // Two sourced errors match when their sources do, whatever they wrap.
  bool Matches(const ErrorWithSource& target) const { return source_ == target.source_; }

 private:
  status::Source source_;
  base::Error inner_;
};

// `err` marked with `source`: same text, wraps `err`. A null `err` stays null
// (there is no failure to blame on anyone).
base::Error NewErrorWithSource(base::Error err, Source source);
base::Error DownstreamError(base::Error err);
base::Error PluginError(base::Error err);

// True when `err` or any error it wraps is an ErrorWithSource with `source`.
bool HasErrorSource(const base::Error& err, const Source& source);

}  // namespace runtime::status
