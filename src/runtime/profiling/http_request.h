// Reading the HTTP/1.1 requests of the profiling endpoint's clients: the
// request line and header fields, chunked bodies, and query and form text.
// Plain functions over bytes already read, so that the server's reading and
// these rules can be looked at (and fuzzed) apart.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // "close" is among the Connection options, HTTP/1.0 only with
  // "keep-alive" among them and "close" not.
  bool KeepAlive() const;
};

// The request line and header fields, without the empty line that ends
// them; nothing when they are malformed (an answer of 400), a CR or LF
// outside a CRLF included.
std::optional<HttpRequestHead> ParseRequestHead(std::string_view head);

// How a request's body is delimited, read from its header fields.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // of a kLength body
  // Not 0 when the fields give no single reading, and then the status to
  // answer with before the connection ends: 400 for a length that is not a
  // number, for a Content-Length or Transfer-Encoding field that comes twice
  // and for both fields at once (a proxy in front may have read the body by
  // the other one); 501 for a transfer coding other than chunked.
  int status = 0;
};

BodyFraming FramingOf(const HttpRequestHead& head);

enum class ChunkedBody { kComplete, kIncomplete, kMalformed, kTooLarge };

// Decodes a chunked body as its bytes arrive, going on where it stopped, so
// that a body sent in many small pieces is read once. A chunk size is hex
// digits, ended by the line's CRLF or by ";" and an extension, with nothing
// around them; no line (chunk size, extension or trailer field) holds a CR
// or LF of its own.
class ChunkedDecoder {
 public:
  // At most `limit` bytes of content.
  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}

  // Decodes `data`, which starts with the first byte not consumed by the
  // calls before, appending content to `body`. `consumed` is set to how many
  // bytes of `data` were used: the caller drops them and passes what is
  // left with what arrives next. Once the result is kComplete, what follows
  // `consumed` belongs to the next request; after kMalformed or kTooLarge
  // every call answers the same.
  ChunkedBody Decode(std::string_view data, std::string* body, size_t* consumed);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };

  State state_ = State::kSize;
  ChunkedBody failure_ = ChunkedBody::kMalformed;
  size_t limit_;
  size_t content_ = 0;  // content bytes decoded
  uint64_t left_ = 0;   // of the current chunk
  size_t scanned_ = 0;  // bytes of an unfinished line already searched for its end
};

// A path as a standard request multiplexer cleans it before matching:
// rooted, repeated slashes collapsed, "." elements dropped, ".." elements
// removed with the element before them (never above the root), a trailing
// slash kept.
std::string CleanPath(std::string_view path);

// A path as a URL writes it: bytes other than letters, digits, "-._~" and
// "$&+,/:;=@" as %XX.
std::string EscapePath(std::string_view path);

// %XX escapes decoded (a malformed one stays as it is), and "+" as a space
// when `plus` is set, as in query and form text.
std::string Unescape(std::string_view s, bool plus);

// name=value pairs separated by "&", both unescaped; pairs without a name are
// skipped, a pair without "=" has the empty value.
void ParseQueryText(std::string_view text, std::multimap<std::string, std::string>& params);

}  // namespace runtime::profiling
