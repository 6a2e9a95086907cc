/*
 * Stores an integer seven bits to a byte, lowest group first, with the top bit set on each byte
 * but the last.
 */
#include "core/base/varint.h"

namespace quorbelle {

void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 gives 0xac here, then 0x02 as the last byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<VarintRead> read_varint(ByteView in, VarintStyle style) {
  const std::size_t max_len = style == VarintStyle::kProtobuf ? 10 : 9;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_len; ++i) {
    if (i >= in.size()) return Error(ErrorCode::kUnexpectedEof, "varint truncated");
    std::uint8_t b = in[i];
    if (i < 10) value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last byte adds nothing to the value: 0x80 0x00 is a longer form of 0.
      if (style == VarintStyle::kMultiformat && b == 0 && i > 0) {
        return invalid_data("varint not minimally encoded");
      }
      return VarintRead{value, i + 1};
    }
  }
  return invalid_data("varint too long");
}

}  // namespace quorbelle
