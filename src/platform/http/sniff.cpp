#include "platform/http/sniff.h"

#include <array>
#include <cstdint>

namespace platform::http {
namespace {

using Bytes = std::string_view;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text: controls other than tab, line feed, form
// feed, carriage return and escape.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A tag that opens an HTML document: matched case-insensitively after leading
// whitespace and followed by a space or ">".
bool MatchHtmlTag(Bytes data, Bytes tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // fold lower-case letters
    if (got != want) return false;
  }
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  return next == ' ' || next == '>';
}

// Whether `data` begins with `pattern` where `mask` selects the bits compared
// (an empty mask compares every bit).
bool MatchMasked(Bytes data, Bytes pattern, Bytes mask = {}) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMp4(Bytes data) {
  if (data.size() < 12) return false;
  uint32_t box_size = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // The major brand, then the compatible brands after the minor version.
  if (data.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The number of bytes an EBML variable-size integer starting at `at` takes:
// one plus the count of leading zero bits of its first byte, at most 8.
size_t VintSize(Bytes data, size_t at) {
  unsigned char b = static_cast<unsigned char>(data[at]);
  unsigned mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < data.size() && (b & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

bool MatchWebm(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  // Look for the DocType element (0x42 0x82) near the start of the EBML
  // header; its value, after the size, names the document type.
  for (size_t at = 4; at < data.size() && at < 38; ++at) {
    if (at + 1 >= data.size() || data[at] != '\x42' || data[at + 1] != '\x82') continue;
    at += 2;
    if (at >= data.size()) break;
    at += VintSize(data, at);
    if (at + 4 >= data.size()) break;
    size_t s = at;
    while (s < data.size() && data[s] == '\0') ++s;  // the value may be zero-padded
    if (data.substr(s, 4) == "webm") return true;
  }
  return false;
}

constexpr std::array<Bytes, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                             "<HTML",
                                             "<HEAD",
                                             "<SCRIPT",
                                             "<IFRAME",
                                             "<H1",
                                             "<DIV",
                                             "<FONT",
                                             "<TABLE",
                                             "<A",
                                             "<STYLE",
                                             "<TITLE",
                                             "<B",
                                             "<BODY",
                                             "<BR",
                                             "<P",
                                             "<!--"};

struct ExactRule {
  Bytes prefix;
  const char* type;
};

// Signatures matched at the very first byte, in the standard's order.
constexpr ExactRule kExactRules[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    // Byte order marks mark text in that encoding.
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    // Images.
    {Bytes("\x00\x00\x01\x00", 4), "image/x-icon"},
    {Bytes("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
};

struct MaskedRule {
  Bytes pattern;
  Bytes mask;
  const char* type;
};

constexpr MaskedRule kImageRules[] = {
    {Bytes("RIFF\x00\x00\x00\x00WEBPVP", 14),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14), "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
};

constexpr MaskedRule kAudioVideoRules[] = {
    {Bytes("FORM\x00\x00\x00\x00"
           "AIFF",
           12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {Bytes("OggS\x00", 5), {}, "application/ogg"},
    {Bytes("MThd\x00\x00\x00\x06", 8), {}, "audio/midi"},
    {Bytes("RIFF\x00\x00\x00\x00"
           "AVI ",
           12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "video/avi"},
    {Bytes("RIFF\x00\x00\x00\x00WAVE", 12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/wave"},
};

constexpr MaskedRule kFontAndArchiveRules[] = {
    // Embedded OpenType: 34 bytes of anything, then "LP".
    {Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
           36),
     Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF",
           36),
     "application/vnd.ms-fontobject"},
    {Bytes("\x00\x01\x00\x00", 4), {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {Bytes("Rar!\x1A\x07\x00", 7), {}, "application/x-rar-compressed"},
    {Bytes("Rar!\x1A\x07\x01\x00", 8), {}, "application/x-rar-compressed"},
    {Bytes("\x00"
           "asm",
           4),
     {},
     "application/wasm"},
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  // Markup may be preceded by whitespace.
  size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  Bytes markup = data.substr(first);
  for (Bytes tag : kHtmlTags) {
    if (MatchHtmlTag(markup, tag)) return "text/html; charset=utf-8";
  }
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const auto& rule : kExactRules) {
    if (data.starts_with(rule.prefix)) return rule.type;
  }
  for (const auto& rule : kImageRules) {
    if (MatchMasked(data, rule.pattern, rule.mask)) return rule.type;
  }
  for (const auto& rule : kAudioVideoRules) {
    if (MatchMasked(data, rule.pattern, rule.mask)) return rule.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  if (MatchWebm(data)) return "video/webm";
  for (const auto& rule : kFontAndArchiveRules) {
    if (MatchMasked(data, rule.pattern, rule.mask)) return rule.type;
  }

  for (size_t i = first; i < data.size(); ++i) {
    if (IsBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
