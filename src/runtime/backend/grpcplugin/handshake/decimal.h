// The decimal integers of the host's handshake variables (protocol versions,
// socket group IDs): an optional sign, then digits only, within 64 bits.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace runtime::backend::grpcplugin::handshake {

inline std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a '-' but not a '+'; the sign was checked above.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace runtime::backend::grpcplugin::handshake
