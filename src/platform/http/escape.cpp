/*
 * Encodes and decodes percent escapes byte by byte, with the mode selecting the rules of one URL
 * component. Escape asks ShouldEscape about each byte except a query's space, while Unescape needs
 * the mode only to decide what "+" means.
 */
#include "platform/http/escape.h"

#include "base/format.h"

namespace platform::http::internal {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the digit with IsHex; other characters give a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool ShouldEscape(unsigned char c, Encoding mode) {
  // Unreserved characters are never escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Reserved characters: whether they may stand unescaped depends on the
      // component they appear in.
      switch (mode) {
        case Encoding::kPath:
          // A bare "?" would end the path and start the query. "/" stays, since it separates
          // segments here, whereas a single segment has to escape it.
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
      }
      return true;
    default:
      break;
  }
  // These four marks stay readable in a fragment. Everything else that gets this far is escaped,
  // including "%", "#", space and bytes from 0x80 up.
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that c >> 4 lies in 0..15 for high bytes too: 0xE9 becomes "%E9". A negative
    // char would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 rejects it before
      // s[i + 2] is read. The substr below stops at the end, so the error then quotes just "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return base::Fail(base::Error::New(base::Sprintf("invalid URL escape %q", bad)));
      }
      // "%2F" gives 2 << 4 | 15 = 47, which is "/". The result is not decoded again, so "%2541"
      // becomes "%41".
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform::http::internal
