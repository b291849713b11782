// URL parsing over arbitrary input: whatever parses must reassemble into a
// reference that parses back to the same components.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/http/query.h"
#include "platform/http/url.h"

namespace {

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "%s for input %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using platform::http::Url;
  for (bool request : {false, true}) {
    auto u = request ? Url::ParseRequestUri(input) : Url::Parse(input);
    if (!u) continue;
    Check(!u->RequestUri().empty(), "empty request URI", input);
    // The escaped path always decodes back to the path.
    auto decoded = platform::http::PathUnescape(u->EscapedPath());
    Check(decoded.has_value() && *decoded == u->path, "escaped path does not decode to path",
          input);
    if (u->path == "*") continue;
    // Without a scheme or authority, a path that begins with "//" has no
    // written form that reads back as a path: "//x" names a host.
    if (u->scheme.empty() && u->host.empty() && u->user.empty() && u->path.starts_with("//")) {
      continue;
    }
    std::string again = u->String();
    // A request target has no fragment, so a "#" stays in its query; read
    // the reassembled form the same way.
    auto v = request ? Url::ParseRequestUri(again) : Url::Parse(again);
    Check(v.has_value(), "reassembled URL does not parse", input);
    Check(v->scheme == u->scheme && v->opaque == u->opaque && v->host == u->host &&
              v->path == u->path && v->raw_query == u->raw_query && v->fragment == u->fragment &&
              v->user == u->user,
          "reassembled URL parses differently", input);
  }
  return 0;
}
