// UTF-8 decoding and encoding helpers for the text writers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first character of `s`. Returns the character and the number of
// bytes it took; an invalid or truncated sequence gives (kRuneError, 1), and an
// empty input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// True when every byte sequence of `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace base
