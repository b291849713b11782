// Percent-encoding internals shared by the URL and query code: which bytes
// each URL component leaves as they are, and the decoder behind all of them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::http::internal {

enum class Encoding { kPath, kPathSegment, kQueryComponent, kFragment, kUserPassword };

bool ShouldEscape(unsigned char c, Encoding mode);
std::string Escape(std::string_view s, Encoding mode);
// Decodes %XX escapes (and "+" as a space for query components). The error
// names the first bad escape: invalid URL escape "%zz".
base::Result<std::string> Unescape(std::string_view s, Encoding mode);

}  // namespace platform::http::internal
