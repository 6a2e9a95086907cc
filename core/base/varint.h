#pragma once
// Unsigned LEB128 varints, as protobuf and the multiformats use them. Protobuf
// allows up to 10 bytes for a 64-bit value; the multiformats unsigned-varint
// allows at most 9 and only the minimal encoding, which callers ask for.
#include <cstddef>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle {

struct VarintRead {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class VarintStyle {
  kProtobuf,    // up to 10 bytes, non-minimal forms accepted, extra high bits dropped
  kMultiformat  // up to 9 bytes, minimal form only
};

void append_varint(Bytes& out, std::uint64_t value);
std::size_t varint_size(std::uint64_t value);
// Fails with kUnexpectedEof when `in` ends inside the varint, kInvalidData when it is
// too long or (multiformat style) not minimal.
Result<VarintRead> read_varint(ByteView in, VarintStyle style = VarintStyle::kProtobuf);

}  // namespace quorbelle
