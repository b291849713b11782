/*
 * Converts frame headers to and from their twelve-byte wire form, building each integer byte by
 * byte so that the host's byte order does not matter. DecodeHeader rejects an unknown version or
 * type before it reads the other fields; flags, stream ID and length are left for the session to
 * judge.
 */
#include "platform/yamux/frame.h"

#include "base/format.h"
#include "platform/yamux/errors.h"

namespace platform::yamux {
namespace {

void PutU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// The cast to uint8_t stops a signed char such as 0xFF from being sign-extended over the higher
// bytes. Bytes 01 02 give 258.
uint32_t GetU(const char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

std::string Header::String() const {
  return base::Sprintf("Vers:%d Type:%d Flags:%d StreamID:%d Length:%d", version,
                       static_cast<int>(type), flags, stream_id, length);
}

std::array<char, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<char, kHeaderSize> out;
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  PutU16(&out[2], h.flags);
  PutU32(&out[4], h.stream_id);
  PutU32(&out[8], h.length);
  return out;
}

base::Result<Header> DecodeHeader(std::span<const char, kHeaderSize> bytes) {
  Header h;
  h.version = static_cast<uint8_t>(bytes[0]);
  if (h.version != kProtocolVersion) return base::Fail(InvalidVersion());
  const auto type = static_cast<uint8_t>(bytes[1]);
  // kGoAway is the highest frame type, so one comparison covers the range.
  if (type > static_cast<uint8_t>(FrameType::kGoAway)) return base::Fail(InvalidMsgType());
  h.type = static_cast<FrameType>(type);
  h.flags = static_cast<uint16_t>(GetU(&bytes[2], 2));
  h.stream_id = GetU(&bytes[4], 4);
  h.length = GetU(&bytes[8], 4);
  return h;
}

}  // namespace platform::yamux
