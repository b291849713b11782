// Reading the HTTP/1.1 requests of the profiling endpoint's clients: the
// request line and header fields, chunked bodies, and query and form text.
// Plain functions over bytes already read, so that the server's reading and
// these rules can be looked at (and fuzzed) apart.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::profiling {

struct HttpRequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  std::multimap<std::string, std::string> headers;  // names lower-cased

  // The first value of a header, by its lower-case name.
  const std::string* Header(const std::string& name) const;
  // Whether the connection stays open after the answer: HTTP/1.1 unless
  // "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
  bool KeepAlive() const;
};

// The request line and header fields, without the empty line that ends
// them; nothing when they are malformed (an answer of 400).
std::optional<HttpRequestHead> ParseRequestHead(std::string_view head);

enum class ChunkedBody { kComplete, kIncomplete, kMalformed, kTooLarge };

// Decodes the chunked body at the start of `data` into `body`, up to `limit`
// bytes of content. When complete, `consumed` is the length of the chunks and
// the trailer that ends them.
ChunkedBody DecodeChunked(std::string_view data, size_t limit, std::string* body, size_t* consumed);

// %XX escapes decoded (a malformed one stays as it is), and "+" as a space
// when `plus` is set, as in query and form text.
std::string Unescape(std::string_view s, bool plus);

// name=value pairs separated by "&", both unescaped; pairs without a name are
// skipped, a pair without "=" has the empty value.
void ParseQueryText(std::string_view text, std::multimap<std::string, std::string>& params);

}  // namespace runtime::profiling
