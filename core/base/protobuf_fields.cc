/*
 * Decodes protobuf keys and values through a cursor that moves forward over the input. A caller
 * alternates next(), which stores the key, with one read or skip() that consumes the value; skip()
 * chooses its reader from the stored key. A fault is remembered, and next() and the read functions
 * then refuse without reading on.
 */
#include "core/base/protobuf_fields.h"

namespace quorbelle::proto {

bool FieldReader::varint(std::uint64_t& out) {
  // A protobuf varint is at most ten bytes; the tenth can only carry the top bit.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail(FieldFault::kVarint);
    const std::uint8_t b = *p_++;
    if (i == 9 && b > 1 && varints_ == Varints::kStrict) return fail(FieldFault::kVarint);
    // Groups come lowest first: 0x96 0x01 gives 22 + (1 << 7) = 150.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return fail(FieldFault::kVarint);
}

bool FieldReader::next() {
  if (failed() || p_ == end_) return false;
  return varint(key_);
}

bool FieldReader::read_varint(std::uint64_t& out) { return !failed() && varint(out); }

bool FieldReader::read_fixed64(std::uint64_t& out) {
  if (failed()) return false;
  if (remaining() < 8) return fail(FieldFault::kPastEnd);
  out = 0;
  // Built byte by byte, lowest first, so the result does not depend on the host's byte order.
  for (int i = 0; i < 8; ++i) out |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  return true;
}

bool FieldReader::read_fixed32(std::uint32_t& out) {
  if (failed()) return false;
  if (remaining() < 4) return fail(FieldFault::kPastEnd);
  out = 0;
  for (int i = 0; i < 4; ++i) out |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  p_ += 4;
  return true;
}

bool FieldReader::read_length_delimited(ByteView& out) {
  std::uint64_t length = 0;
  if (!read_varint(length)) return false;
  // Compared before the cast and the pointer step, so an oversized length can neither wrap nor
  // carry p_ past end_.
  if (length > remaining()) return fail(FieldFault::kPastEnd);
  out = ByteView(p_, static_cast<std::size_t>(length));
  p_ += length;
  return true;
}

bool FieldReader::skip() {
  switch (wire_value()) {
    case 0: {
      std::uint64_t ignored;
      return read_varint(ignored);
    }
    case 1: {
      std::uint64_t ignored;
      return read_fixed64(ignored);
    }
    case 2: {
      ByteView ignored;
      return read_length_delimited(ignored);
    }
    case 5: {
      std::uint32_t ignored;
      return read_fixed32(ignored);
    }
    default:
      return fail(FieldFault::kWireType);
  }
}

}  // namespace quorbelle::proto
