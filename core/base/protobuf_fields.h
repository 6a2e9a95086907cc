#pragma once
// The one walk over the fields of an encoded protobuf message that every decoder
// of the tree builds on (the gossip records, libp2p keys, the Noise handshake
// payload, identify). It reads a field's key, then the caller decides, in the
// order its own error texts need, whether the field is known and of the right
// wire type, and reads or skips its value. Faults are reported as kinds, which
// each decoder words as its peers' logs expect; after a fault the reader stays
// failed.
#include <cstddef>
#include <cstdint>

#include "core/base/bytes.h"

namespace quorbelle::proto {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

enum class FieldFault {
  kNone,
  kVarint,    // a key, value or length varint ran past the input or past ten bytes
  kPastEnd,   // a fixed-size value or a length-delimited body runs past the input
  kWireType,  // skip() of a wire type with no value of its own (groups, 6, 7)
};

class FieldReader {
 public:
  // Strict varints refuse a tenth byte above 1 (the value would not fit 64
  // bits); lenient ones drop the bits that do not fit, as some readers do.
  enum class Varints { kStrict, kLenient };

  explicit FieldReader(ByteView in, Varints varints = Varints::kStrict)
      : p_(in.data()), end_(in.data() + in.size()), varints_(varints) {}

  // Reads the next field's key. False at the end of the input, or on a fault
  // (fault() tells them apart); the caller checks the key itself.
  bool next();
  // The key of the field just read: its number (key >> 3, not checked) and its
  // wire type value (key & 7, which may be above 5).
  std::uint64_t key() const { return key_; }
  std::uint64_t number() const { return key_ >> 3; }
  std::uint8_t wire_value() const { return static_cast<std::uint8_t>(key_ & 7); }
  WireType wire() const { return static_cast<WireType>(wire_value()); }

  // The value of the field just read; false on a fault.
  bool read_varint(std::uint64_t& out);
  bool read_fixed64(std::uint64_t& out);
  bool read_fixed32(std::uint32_t& out);
  bool read_length_delimited(ByteView& out);
  // Skips the value of the field just read: a varint, a fixed-size value or a
  // length-delimited body. Groups are for the caller to walk.
  bool skip();

  FieldFault fault() const { return fault_; }
  bool failed() const { return fault_ != FieldFault::kNone; }
  // Bytes left to read.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  bool varint(std::uint64_t& out);
  bool fail(FieldFault fault) {
    fault_ = fault;
    return false;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Varints varints_;
  std::uint64_t key_ = 0;
  FieldFault fault_ = FieldFault::kNone;
};

}  // namespace quorbelle::proto
