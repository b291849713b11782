// yamux frame headers from the host: any 12 bytes decode or fail cleanly,
// and a decoded header's encoding decodes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/yamux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < platform::yamux::kHeaderSize) return 0;
  std::array<char, platform::yamux::kHeaderSize> bytes;
  std::memcpy(bytes.data(), data, bytes.size());
  if (auto h = platform::yamux::DecodeHeader(bytes)) {
    auto again = platform::yamux::EncodeHeader(*h);
    if (!platform::yamux::DecodeHeader(again)) std::abort();
  }
  return 0;
}
