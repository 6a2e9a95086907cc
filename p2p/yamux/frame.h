#pragma once
// yamux framing: every frame starts with a 12-byte big-endian header
// (version, type, flags, stream id, length). Data frames carry `length` payload
// bytes; for the other types `length` is a window delta, a ping value or a
// go-away code.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

// Fails with kInvalidData on an unknown version or type, on unknown flag bits, and
// on ping or go-away frames addressed to a stream other than 0.
quorbelle::Result<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes);
std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header);

// "Data(stream=3, flags=SYN|FIN, length=5)" for logs and error texts.
std::string describe(const FrameHeader& header);

}  // namespace p2p::yamux
