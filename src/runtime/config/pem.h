// Reading the first PEM block out of a text (RFC 7468 framing with optional
// RFC 1421 headers), tolerant of surrounding text as key files often have.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::config {

struct PemBlock {
  std::string type;                            // e.g. "PRIVATE KEY"
  std::map<std::string, std::string> headers;  // "Key: value" lines before the body
  std::string bytes;                           // the decoded body
};

// The first well-formed block of `text`; malformed candidates are skipped.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

// Standard Base64 with padding; '\r' and '\n' are ignored. Nullopt on
// anything else that is not part of the alphabet or on bad padding.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace runtime::config
