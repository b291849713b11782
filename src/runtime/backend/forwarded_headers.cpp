/*
 * Keeps forwarded HTTP headers in a flat string map, where a prefix on the key marks them. Setting
 * adds the prefix, reading strips it.
 */
#include "runtime/backend/forwarded_headers.h"

namespace runtime::backend {
namespace {

constexpr std::string_view kPrefix = "http_";

bool IsUnprefixedHeader(const std::string& canonical) {
  return canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie";
}

}  // namespace

void SetForwardedHTTPHeader(ForwardedHeaderMap& headers, std::string_view name, std::string value) {
  headers[std::string(kPrefix) + std::string(name)] = std::move(value);
}

// Both sides are canonicalized, so case does not matter, and the name matches with or without the
// prefix.
void DeleteForwardedHTTPHeader(ForwardedHeaderMap& headers, std::string_view name) {
  const std::string plain = platform::http::CanonicalHeaderKey(name);
  const std::string prefixed =
      platform::http::CanonicalHeaderKey(std::string(kPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string canonical = platform::http::CanonicalHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      headers.erase(it);
      // Erasing invalidates the iterator, so the loop must not continue.
      return;
    }
  }
}

platform::http::Header ForwardedHTTPHeaders(const ForwardedHeaderMap& headers) {
  platform::http::Header out;
  for (const auto& [key, value] : headers) {
    // These three count even without the prefix; any other unprefixed key is left out. A key
    // "http_X-Foo" comes out as "X-Foo".
    if (IsUnprefixedHeader(platform::http::CanonicalHeaderKey(key))) {
      out.Set(key, value);
    }
    if (key.starts_with(kPrefix)) {
      out.Set(std::string_view(key).substr(kPrefix.size()), value);
    }
  }
  return out;
}

// Rebuilds the full header set on each call; for several lookups, call ForwardedHTTPHeaders once.
std::string ForwardedHTTPHeader(const ForwardedHeaderMap& headers, std::string_view name) {
  return ForwardedHTTPHeaders(headers).Get(name);
}

}  // namespace runtime::backend
