#pragma once
// Appending protobuf fields to a message being built, the writing side of
// protobuf_fields.h: each field is written whatever its value, as messages with
// explicit presence (proto2, proto3 `optional`) want, where a zero still says
// something. Callers leave out the fields that are absent.
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/varint.h"

namespace quorbelle::proto {

inline void append_varint_field(Bytes& out, std::uint32_t field, std::uint64_t value) {
  append_varint(out, static_cast<std::uint64_t>(field) << 3);
  append_varint(out, value);
}
inline void append_bytes_field(Bytes& out, std::uint32_t field, ByteView value) {
  append_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  append_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace quorbelle::proto
