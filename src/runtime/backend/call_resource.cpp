/*
 * Stores request headers under their given spelling and canonicalises names only to delete or read
 * them.
 */
#include "runtime/backend/call_resource.h"

namespace runtime::backend {

void CallResourceRequest::SetHTTPHeader(std::string_view name, std::string value) {
  // With "X-A" present, setting "x-a" adds a second key that sorts later, so GetHTTPHeader still
  // returns the old value.
  Headers[std::string(name)] = {std::move(value)};
}

void CallResourceRequest::DeleteHTTPHeader(std::string_view name) {
  const std::string canonical = platform::http::CanonicalHeaderKey(name);
  for (auto it = Headers.begin(); it != Headers.end(); ++it) {
    if (platform::http::CanonicalHeaderKey(it->first) == canonical) {
      Headers.erase(it);
      // Erasing invalidates the iterator, so the loop must stop here.
      return;
    }
  }
}

platform::http::Header CallResourceRequest::GetHTTPHeaders() const {
  platform::http::Header out;
  for (const auto& [key, values] : Headers) {
    for (const std::string& value : values) out.Add(key, value);
  }
  return out;
}

std::string CallResourceRequest::GetHTTPHeader(std::string_view name) const {
  return GetHTTPHeaders().Get(name);
}

}  // namespace runtime::backend
