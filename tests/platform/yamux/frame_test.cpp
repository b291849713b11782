/*
 * Checks the frame header codec against literal bytes. Each good header is encoded and compared
 * with its wire image, then that same image is decoded and compared with the header, so an error
 * made alike in both directions still shows. Bad headers go through decoding alone and are matched
 * by error kind, not by message text.
 */
#include "platform/yamux/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/yamux/errors.h"

namespace platform::yamux {
namespace {

// Takes ints so that values such as 0xff need no cast. Zero bytes are kept, where a C string
// literal would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(FrameTest, EncodeDecodeTable) {
  struct Case {
    const char* name;
    Header header;
    std::string wire;
  };
  // Version, type, flags, stream ID and length take 1, 1, 2, 4 and 4 bytes, high byte first: flags
  // 0x0e become 00 0e, length 0x40000 becomes 00 04 00 00.
  const Case cases[] = {
      {"data", {0, FrameType::kData, 0, 1, 5}, Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5})},
      {"window update syn",
       {0, FrameType::kWindowUpdate, kFlagSYN, 3, 0},
       Bytes({0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0})},
      {"ack fin rst",
       {0, FrameType::kWindowUpdate, kFlagACK | kFlagFIN | kFlagRST, 2, 0x40000},
       Bytes({0, 1, 0, 0x0e, 0, 0, 0, 2, 0, 4, 0, 0})},
      {"ping ack",
       {0, FrameType::kPing, kFlagACK, 0, 0xdeadbeef},
       Bytes({0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef})},
      {"go away internal",
       {0, FrameType::kGoAway, 0, 0, 2},
       Bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
      {"largest ids and flags",
       {0, FrameType::kData, 0xffff, 0xffffffff, 0xffffffff},
       Bytes({0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = EncodeHeader(c.header);
    EXPECT_EQ(std::string(encoded.data(), encoded.size()), c.wire);
    auto decoded = DecodeHeader(std::span<const char, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, c.header);
  }
}

TEST(FrameTest, DecodeRejectsBadHeaders) {
  struct Case {
    const char* name;
    std::string wire;
    const base::Error& want;
  };
  // Each row spoils one field only; type 4 is the first value past go-away, which is 3.
  const Case cases[] = {
      {"version 1", Bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), InvalidVersion()},
      {"version 255", Bytes({0xff, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), InvalidVersion()},
      {"type 4", Bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), InvalidMsgType()},
      {"type 255", Bytes({0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), InvalidMsgType()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeHeader(std::span<const char, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(base::Is(decoded.error(), c.want)) << decoded.error().Message();
  }
}

}  // namespace
}  // namespace platform::yamux
