/*
 * Parses the parts of an HTTP/1.x request from text already received. ParseRequestHead splits the
 * request line and fields, FramingOf then derives from those fields how the body is delimited, and
 * ChunkedDecoder unpacks a chunked body piece by piece, keeping its state between calls. The
 * remaining functions clean, escape and decode paths and query text and hold no state. Field names
 * are stored in lower case, and the lookups here depend on that.
 */
#include "runtime/profiling/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace runtime::profiling {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Field names are checked with this too, so "Host :" with a space before the colon is refused
// rather than trimmed.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kExtra.find(c) != kExtra.npos;
  });
}

// Whether a CR or LF stands anywhere but in a CRLF pair.
bool HasBareLineBreak(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
    } else if (s[i] == '\r' || s[i] == '\n') {
      return true;
    }
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The name must be given in lower case, as ParseRequestHead stores it. The result points into
// headers and is null when the field is absent.
const std::string* HttpRequestHead::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

bool HttpRequestHead::KeepAlive() const {
  // Connection is a list of options, possibly over several fields; "close"
  // anywhere in it wins.
  bool close = false;
  bool keep_alive = false;
  auto [first, last] = headers.equal_range("connection");
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string option = base::ToLower(Trim(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      close = close || option == "close";
      keep_alive = keep_alive || option == "keep-alive";
    }
  }
  if (close) return false;
  // HTTP/1.1 connections persist unless closed, while HTTP/1.0 needs an explicit "keep-alive". A
  // value of "keep-alive, Close" has already returned false above.
  return !http10 || keep_alive;
}

std::optional<HttpRequestHead> ParseRequestHead(std::string_view head) {
  // Lines end with CRLF only: a CR or LF alone inside a line is read as a
  // line break by some peers and not by others, so a proxy in front may see
  // other fields than this server does.
  if (HasBareLineBreak(head)) return std::nullopt;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  HttpRequestHead req;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  // The version is everything after the second space, so "GET /a b HTTP/1.1" fails on the version
  // "b HTTP/1.1". Two spaces after the method give an empty target.
  if (!IsToken(req.method) || req.target.empty() ||
      req.target.find_first_of(" \t") != std::string::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  req.http10 = version == "HTTP/1.0";
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // The head must come without its closing blank line: an empty line has no colon and makes the
  // whole head fail. A continuation line starting with a space fails too, since its name is not a
  // token.
  while (!rest.empty()) {
    size_t next = rest.find("\r\n");
    std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) return std::nullopt;
    req.headers.emplace(base::ToLower(field.substr(0, colon)),
                        std::string(Trim(field.substr(colon + 1))));
  }
  return req;
}

// Repeated or conflicting length fields get 400, because two peers could disagree on where the
// body ends. With neither field present, framing keeps its default values.
BodyFraming FramingOf(const HttpRequestHead& head) {
  BodyFraming framing;
  size_t codings = head.headers.count("transfer-encoding");
  size_t lengths = head.headers.count("content-length");
  if (codings > 1 || lengths > 1 || (codings > 0 && lengths > 0)) {
    framing.status = 400;
  } else if (codings == 1) {
    // The value must be "chunked" alone; a list such as "gzip, chunked" gets 501.
    if (base::ToLower(*head.Header("transfer-encoding")) == "chunked") {
      framing.kind = BodyFraming::Kind::kChunked;
    } else {
      framing.status = 501;
    }
  } else if (lengths == 1) {
    const std::string& text = *head.Header("content-length");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), framing.length);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
      framing.status = 400;
    } else {
      framing.kind = BodyFraming::Kind::kLength;
    }
  }
  return framing;
}

// Can be called repeatedly as bytes arrive. The caller drops *consumed bytes from the front and
// passes the remainder again with new data behind it, since scanned_ counts from the start of an
// unfinished line. With "4\r" nothing is consumed and scanned_ is 2; given "4\r\nWiki" next, the
// search resumes at index 1 and finds the CRLF.
ChunkedBody ChunkedDecoder::Decode(std::string_view data, std::string* body, size_t* consumed) {
  size_t at = 0;
  auto fail = [&](ChunkedBody why) {
    state_ = State::kFailed;
    failure_ = why;
    *consumed = at;
    return why;
  };
  for (;;) {
    switch (state_) {
      case State::kSize:
      case State::kTrailer: {
        // A CR at the end of the bytes searched before may start the CRLF.
        size_t from = at + (scanned_ > 0 ? scanned_ - 1 : 0);
        size_t end = data.find("\r\n", from);
        if (end == std::string_view::npos) {
          scanned_ = data.size() - at;
          *consumed = at;
          return ChunkedBody::kIncomplete;
        }
        std::string_view line = data.substr(at, end - at);
        at = end + 2;
        scanned_ = 0;
        // A chunk extension or trailer field holding a CR or LF of its own
        // would end the line early for some peers.
        if (line.find_first_of("\r\n") != std::string_view::npos) {
          return fail(ChunkedBody::kMalformed);
        }
        if (state_ == State::kTrailer) {
          // Trailer fields are dropped, up to the empty line.
          if (line.empty()) state_ = State::kDone;
          break;
        }
        // Chunk extensions are cut off before parsing: "1a;name=v" gives a size of 26.
        std::string_view size_text = line.substr(0, line.find(';'));
        uint64_t size = 0;
        auto [ptr, ec] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || ptr != size_text.data() + size_text.size()) {
          return fail(ChunkedBody::kMalformed);
        }
        // Checked before any byte of the chunk is stored. Subtracting avoids the overflow that
        // content_ + size could cause, and content_ never exceeds limit_ because earlier chunks
        // passed this test. With a limit of 10 and 7 bytes held, 3 more fit and 4 do not.
        if (size == 0) {
          state_ = State::kTrailer;
        } else if (size > limit_ - content_) {
          return fail(ChunkedBody::kTooLarge);
        } else {
          left_ = size;
          state_ = State::kData;
        }
        break;
      }
      case State::kData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - at));
        if (n == 0) {
          *consumed = at;
          return ChunkedBody::kIncomplete;
        }
        body->append(data.substr(at, n));
        at += n;
        left_ -= n;
        content_ += n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        std::string_view crlf = data.substr(at, 2);
        // Nothing yet, or a lone CR, is still a prefix of CRLF and waits for more data; any other
        // bytes are malformed.
        if (!std::string_view("\r\n").starts_with(crlf)) return fail(ChunkedBody::kMalformed);
        if (crlf.size() < 2) {
          *consumed = at;
          return ChunkedBody::kIncomplete;
        }
        at += 2;
        state_ = State::kSize;
        break;
      }
      // Bytes after the final empty line are not consumed, so they stay with the caller.
      case State::kDone:
        *consumed = at;
        return ChunkedBody::kComplete;
      case State::kFailed:
        *consumed = at;
        return failure_;
    }
  }
}

// The result starts with '/', and ".." at the root is ignored. "/a/./b//../c/" becomes "/a/c/":
// the empty element is skipped, ".." removes b, and the trailing slash is kept.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string clean;
  for (std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  if (clean.empty() || path.ends_with('/')) clean += '/';
  return clean;
}

// '?', '#' and '%' are escaped, so a path cannot start a query: "/a?b" becomes "/a%3Fb".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || kKept.find(c) != kKept.npos) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Decodes one level, so "%2541" gives "%41". An incomplete or non-hex escape such as "%2" or "%zz"
// is kept as it stands.
std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Pairs are split before decoding, so "%26" or "%3D" inside a value cannot act as a separator.
// "a=1&b&=2" adds a with "1" and b with an empty value, and drops the pair without a name.
void ParseQueryText(std::string_view text, std::multimap<std::string, std::string>& params) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!key.empty()) params.emplace(Unescape(key, true), Unescape(value, true));
  }
}

}  // namespace runtime::profiling
