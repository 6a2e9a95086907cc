/*
 * Pins the 12-byte yamux header to exact wire bytes, in both directions, and to the exact error
 * text for each kind of bad header. The cases share no state; each builds its own raw bytes, so a
 * layout change must be made here by hand.
 */
#include "p2p/yamux/frame.h"

#include <array>

#include <gtest/gtest.h>

namespace p2p::yamux {
namespace {

using Raw = std::array<std::uint8_t, kHeaderSize>;

TEST(YamuxFrame, EncodesBigEndianAndParsesBack) {
  FrameHeader h{FrameType::kWindowUpdate, flag::kSyn | flag::kFin, 0x01020304, 0xA0B0C0D0};
  Raw raw = encode_header(h);
  // Version, type, two flag bytes (SYN|FIN = 5), then stream id and length, four bytes each, high
  // byte first.
  Raw expected{0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(raw, expected);
  auto parsed = parse_header(raw);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, h);
  EXPECT_EQ(describe(h), "WindowUpdate(stream=16909060, flags=SYN|FIN, length=2695938256)");
}

TEST(YamuxFrame, RejectsMalformedHeaders) {
  struct Case {
    Raw raw;
    const char* error;
  };
  // Each row breaks one rule only, so the message shows which check fired; 0x8000 proves the high
  // flag byte is read too.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unsupported version 1"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unknown frame type 4"},
      {{0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unknown flags 0x10"},
      {{0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unknown flags 0x8000"},
      {{0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}, "yamux: Ping frame on stream 3"},
      {{0, 3, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, "yamux: GoAway frame on stream 2"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_header(c.raw);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().code(), quorbelle::ErrorCode::kInvalidData);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(YamuxFrame, AcceptsEveryTypeAndFlagCombination) {
  for (std::uint8_t type = 0; type < 4; ++type) {
    for (std::uint16_t flags = 0; flags < 16; ++flags) {
      // Stream id stays 0 because Ping and GoAway are rejected on any other stream.
      Raw raw{0, type, 0, static_cast<std::uint8_t>(flags), 0, 0, 0, 0, 0, 0, 0, 7};
      auto parsed = parse_header(raw);
      ASSERT_TRUE(parsed) << int(type) << " " << flags;
      EXPECT_EQ(parsed->flags, flags);
      EXPECT_EQ(parsed->length, 7u);
    }
  }
}

}  // namespace
}  // namespace p2p::yamux
