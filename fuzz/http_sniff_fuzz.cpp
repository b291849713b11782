// Content sniffing over arbitrary bodies: the answer is always one of the
// known media types and depends on the first 512 bytes only.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/http/sniff.h"

// The sniffer runs on the whole input and, when that is longer than kSniffLen, a second time on
// the prefix alone. Both answers are compared as exact strings. There is no minimum size, so empty
// input is tested too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and reused across runs. Parameters such as the charset are part of the match, so a
  // type that is added to the sniffer or reworded there must be changed here as well, or the
  // target aborts on the first input that yields it.
  static const std::set<std::string> kKnown = {"text/html; charset=utf-8",
                                               "text/xml; charset=utf-8",
                                               "application/pdf",
                                               "application/postscript",
                                               "text/plain; charset=utf-16be",
                                               "text/plain; charset=utf-16le",
                                               "text/plain; charset=utf-8",
                                               "image/x-icon",
                                               "image/bmp",
                                               "image/gif",
                                               "image/webp",
                                               "image/png",
                                               "image/jpeg",
                                               "audio/aiff",
                                               "audio/mpeg",
                                               "application/ogg",
                                               "audio/midi",
                                               "video/avi",
                                               "audio/wave",
                                               "video/mp4",
                                               "video/webm",
                                               "application/vnd.ms-fontobject",
                                               "font/ttf",
                                               "font/otf",
                                               "font/collection",
                                               "font/woff",
                                               "font/woff2",
                                               "application/x-gzip",
                                               "application/zip",
                                               "application/x-rar-compressed",
                                               "application/wasm",
                                               "application/octet-stream"};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string type = platform::http::DetectContentType(input);
  // An empty answer is not in the set either, so it also aborts.
  if (kKnown.count(type) == 0) std::abort();
  // At or below the limit the prefix would be the whole input, and a second call would prove
  // nothing. With 600 bytes, the type found for all 600 must equal the type found for the first
  // 512; a difference means that later bytes influenced the answer.
  if (size > platform::http::kSniffLen &&
      platform::http::DetectContentType(input.substr(0, platform::http::kSniffLen)) != type) {
    std::abort();
  }
  return 0;
}
