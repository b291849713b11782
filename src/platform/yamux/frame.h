// The yamux frame header: twelve bytes in network order (version, type,
// flags, stream ID, length) that precede every frame on the connection.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace platform::yamux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this much credit in each direction; a larger
// window is granted with the first window update.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t {
  kData = 0,          // length bytes of stream payload follow
  kWindowUpdate = 1,  // length is a credit increment for the stream
  kPing = 2,          // length is the opaque ping value; stream ID 0
  kGoAway = 3,        // length is a GoAwayCode; stream ID 0
};

// Flags combine; they apply to Data and WindowUpdate frames, and SYN/ACK
// also mark a ping request and its answer.
inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

enum class GoAwayCode : uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  uint8_t version = kProtocolVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
  // "Vers:0 Type:1 Flags:2 StreamID:3 Length:4", for diagnostics.
  std::string String() const;
};

std::array<char, kHeaderSize> EncodeHeader(const Header& h);

// Fails with InvalidVersion() for any version but 0 and with
// InvalidMsgType() for an unknown frame type.
base::Result<Header> DecodeHeader(std::span<const char, kHeaderSize> bytes);

}  // namespace platform::yamux
