// Content-type sniffing by the MIME Sniffing Standard: the media type of a
// body, judged from its first bytes, for answers that name none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// At most this many leading bytes are looked at.
inline constexpr size_t kSniffLen = 512;

// The media type of `data`: a recognised signature (HTML, XML, PDF, images,
// audio and video, fonts, archives, WebAssembly), else
// "text/plain; charset=utf-8" when no binary bytes occur, else
// "application/octet-stream". Always a valid media type.
std::string DetectContentType(std::string_view data);

}  // namespace platform::http
