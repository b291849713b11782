// The JSON string escaper over arbitrary bytes: the output is valid UTF-8, a
// single JSON string with no raw control characters, "<", ">", "&", U+2028 or
// U+2029, and it decodes to the input with invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace {

// Reads exactly four hex digits from `at`, most significant first. Each turn shifts the value left
// by four bits and ORs in the next digit, so "20aC" goes 0x2, 0x20, 0x20A, 0x20AC. Both letter
// cases count; a short tail or another character gives nullopt.
std::optional<uint32_t> Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Decodes one JSON string token that must span all of `json`.
std::optional<std::string> DecodeJsonString(std::string_view json) {
  // The size test matters on its own: a single quote character is both front and back.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  const size_t end = json.size() - 1;
  while (i < end) {
    auto c = static_cast<unsigned char>(json[i]);
    // A bare quote before `end` would close the string early, leaving more than one token.
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // For the three bytes quote, backslash, quote, `end` is 2 and `i` is 1, so the closing quote
    // is not taken as the escaped character.
    if (i + 1 >= end) return std::nullopt;
    char e = json[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Cutting the text at `end` keeps the closing quote out of the digits while the indexes
        // stay those of `json`.
        auto v = Hex4(json.substr(0, end), i);
        if (!v) return std::nullopt;
        i += 4;
        char32_t r = *v;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate must be followed by an escaped low one.
          if (json.substr(i, 2) != "\\u") return std::nullopt;
          auto lo = Hex4(json.substr(0, end), i + 2);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          i += 6;
          // Joins the two ten-bit halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          return std::nullopt;
        }
        base::AppendRune(out, r);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string json;
  base::AppendJsonString(json, input);

  if (!base::ValidUtf8(json)) std::abort();
  if (json.find_first_of("<>&") != std::string::npos) std::abort();
  if (json.find("\xE2\x80\xA8") != std::string::npos) std::abort();
  if (json.find("\xE2\x80\xA9") != std::string::npos) std::abort();

  std::string want;
  for (size_t i = 0; i < input.size();) {
    auto [r, n] = base::DecodeRune(input.substr(i));
    // The length tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
    // copied as it stands.
    if (r == base::kRuneError && n == 1) {
      base::AppendRune(want, base::kRuneError);
    } else {
      want.append(input.substr(i, n));
    }
    i += n;
  }
  auto decoded = DecodeJsonString(json);
  if (!decoded || *decoded != want) std::abort();
  return 0;
}
