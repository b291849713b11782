/*
 * Accepts just the two known texts, compared exactly, and reads others as "plugin".
 */
#include "runtime/status/source.h"

namespace runtime::status {

bool Source::IsValid() const {
  return text_ == SourcePlugin.text_ || text_ == SourceDownstream.text_;
}

std::string Source::String() const { return IsValid() ? text_ : SourcePlugin.text_; }

}  // namespace runtime::status
