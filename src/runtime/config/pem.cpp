/*
 * Finds the first PEM block in a text that decodes completely. DecodeFirstPemBlock looks for a
 * BEGIN marker and hands the text after it to DecodeAt, which reads the type, the headers, the END
 * line and finally the body through DecodeBase64. A failure at one of these steps gives up that
 * candidate alone, and the search resumes just after its BEGIN marker.
 */
#include "runtime/config/pem.h"

#include <cstdint>

#include "base/strings.h"

namespace runtime::config {

namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// The first line of `s` without its line ending and trailing blanks, and
// what follows it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view s) {
  size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One attempt at a block whose "-----BEGIN " starts `rest`'s previous
// characters; `rest` is the text right after it.
std::optional<PemBlock> DecodeAt(std::string_view rest) {
  auto [type_line, after_type] = GetLine(rest);
  if (!base::HasSuffix(type_line, kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));
  rest = after_type;

  // A line with a colon is a header, and a repeated key keeps its last value. The first line
  // without one, blank or Base64, ends the headers and stays in `rest`, so its line feed can still
  // serve as the start of kEnd.
  for (;;) {
    if (rest.empty()) return std::nullopt;
    auto [line, next] = GetLine(rest);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers[std::string(base::TrimSpace(line.substr(0, colon)))] =
        std::string(base::TrimSpace(line.substr(colon + 1)));
    rest = next;
  }

  size_t end_index, trailer_index;
  // Without headers the END line may follow at once.
  if (block.headers.empty() && base::HasPrefix(rest, kEnd.substr(1))) {
    end_index = 0;
    trailer_index = kEnd.size() - 1;
  } else {
    end_index = rest.find(kEnd);
    if (end_index == std::string_view::npos) return std::nullopt;
    trailer_index = end_index + kEnd.size();
  }
  std::string_view trailer = rest.substr(trailer_index);
  size_t trailer_len = block.type.size() + kDashes.size();
  // Checked first because substr throws when its start lies past the end.
  if (trailer.size() < trailer_len) return std::nullopt;
  if (trailer.substr(0, block.type.size()) != block.type ||
      trailer.substr(block.type.size(), kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  // Only blanks may follow the closing dashes on the END line.
  if (!GetLine(trailer.substr(trailer_len)).first.empty()) return std::nullopt;

  std::string body;
  // DecodeBase64 skips line endings but refuses blanks, so they are removed here.
  for (char c : rest.substr(0, end_index)) {
    if (c != ' ' && c != '\t') body += c;
  }
  auto bytes = DecodeBase64(body);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return block;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int digits = 0;   // alphabet characters seen
  int padding = 0;  // '=' seen
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int d = Base64Digit(c);
    if (d < 0 || padding > 0) return std::nullopt;
    ++digits;
    // At most 6 unused bits precede a digit, so 32 bits suffice and older bits may shift out. For
    // "TQ==", 19 and 16 give 1232 with 12 bits; shifting right by 4 yields 77, 'M'.
    acc = acc << 6 | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Groups of four; a short last group is padded to four with '='.
  int tail = digits % 4;
  // A single left-over digit carries 6 bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  int want_padding = tail == 0 ? 0 : 4 - tail;
  if (padding != want_padding) return std::nullopt;
  return out;
}

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    size_t start;
    if (base::HasPrefix(rest, kBegin.substr(1))) {
      start = kBegin.size() - 1;
    } else {
      size_t at = rest.find(kBegin);
      if (at == std::string_view::npos) return std::nullopt;
      start = at + kBegin.size();
    }
    // Every pass moves beyond a marker, so the loop ends even when all candidates fail.
    rest = rest.substr(start);
    if (auto block = DecodeAt(rest)) return block;
  }
}

}  // namespace runtime::config
