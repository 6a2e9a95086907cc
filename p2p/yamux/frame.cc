/*
 * Converts yamux headers between their 12 wire bytes and a struct, and renders them as text.
 * Parsing rejects malformed headers before a caller sees them, while encoding writes the fields as
 * given. No state is kept between calls.
 */
#include "p2p/yamux/frame.h"

#include <fmt/format.h>

namespace p2p::yamux {

using quorbelle::invalid_data;

namespace {
// Each byte is widened to unsigned before shifting, since a promoted `int` could have its sign bit
// set by the top byte. Bytes 00 00 01 02 give 258.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
const char* type_name(FrameType type) {
  switch (type) {
    case FrameType::kData: return "Data";
    case FrameType::kWindowUpdate: return "WindowUpdate";
    case FrameType::kPing: return "Ping";
    case FrameType::kGoAway: return "GoAway";
  }
  return "Unknown";
}
}  // namespace

// `length` is not bounded here, so a caller must limit it before allocating or reading a payload.
quorbelle::Result<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderSize> b) {
  if (b[0] != 0) return invalid_data(fmt::format("yamux: unsupported version {}", b[0]));
  // Checked before the cast below, so a parsed type is one of the four enumerators.
  if (b[1] > 3) return invalid_data(fmt::format("yamux: unknown frame type {}", b[1]));
  FrameHeader h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = load_be32(&b[4]);
  h.length = load_be32(&b[8]);
  // Only the low four bits are defined: 0x0005 (SYN and FIN) passes, 0x0010 is refused.
  if ((h.flags & ~0xFu) != 0) return invalid_data(fmt::format("yamux: unknown flags {:#x}", h.flags));
  if ((h.type == FrameType::kPing || h.type == FrameType::kGoAway) && h.stream_id != 0) {
    return invalid_data(fmt::format("yamux: {} frame on stream {}", type_name(h.type), h.stream_id));
  }
  return h;
}

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  store_be32(&out[4], h.stream_id);
  store_be32(&out[8], h.length);
  return out;
}

std::string describe(const FrameHeader& h) {
  // Indexed by the flag bits themselves, so the order matters: 5 is binary 0101, SYN plus FIN, the
  // sixth entry. The mask below keeps the index within the table even for a header that was never
  // parsed.
  static constexpr const char* kFlagSets[16] = {
      "-",           "SYN",         "ACK",         "SYN|ACK",         "FIN",         "SYN|FIN",
      "ACK|FIN",     "SYN|ACK|FIN", "RST",         "SYN|RST",         "ACK|RST",     "SYN|ACK|RST",
      "FIN|RST",     "SYN|FIN|RST", "ACK|FIN|RST", "SYN|ACK|FIN|RST"};
  return fmt::format("{}(stream={}, flags={}, length={})", type_name(h.type), h.stream_id, kFlagSets[h.flags & 0xF],
                     h.length);
}

}  // namespace p2p::yamux
