/*
 * Decodes and encodes query strings on top of the shared percent-encoding code. ParseQueryInto
 * does the splitting and keeps going past bad pairs, while ParseQuery turns the same failure into
 * an error without a map.
 */
#include "platform/http/query.h"

#include "platform/http/escape.h"

namespace platform::http {

using internal::Encoding;

base::Result<std::string> QueryUnescape(std::string_view s) {
  return internal::Unescape(s, Encoding::kQueryComponent);
}

std::string QueryEscape(std::string_view s) {
  return internal::Escape(s, Encoding::kQueryComponent);
}

base::Result<std::string> PathUnescape(std::string_view s) {
  return internal::Unescape(s, Encoding::kPathSegment);
}

std::string PathEscape(std::string_view s) { return internal::Escape(s, Encoding::kPathSegment); }

// `out` is not cleared: values are appended to whatever lists it already holds.
base::Error ParseQueryInto(std::string_view raw, Values& out) {
  base::Error first;
  while (!raw.empty()) {
    size_t end = raw.find_first_of("&;");
    // With no separator left, `end` is npos and substr takes the rest.
    std::string_view pair = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped "%3D" or "%26" stays part of its key or
    // value. "a=b=c" gives key "a" and value "b=c".
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    out[std::move(*k)].push_back(std::move(*v));
  }
  return first;
}

base::Result<Values> ParseQuery(std::string_view raw) {
  Values values;
  if (base::Error err = ParseQueryInto(raw, values)) return base::Fail(err);
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : list) {
      // A written pair holds at least "=", so a non-empty `out` means a pair came before. A key
      // with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace platform::http
