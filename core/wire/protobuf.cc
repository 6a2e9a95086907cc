/*
 * Reads a Protobuf message one field at a time, adding type checks, UTF-8 checks, group skipping
 * and error texts to the lower-level reader in fields_. A caller loops on next() and hands each
 * value to a read method or to skip(). A recorded fault makes next() return false, so one bad
 * field ends the loop. A clean end of input returns false too, so failed() tells the two apart,
 * and error() puts the fault into words.
 */
#include "core/wire/protobuf.h"

#include <fmt/format.h>

#include "core/base/encoding.h"

namespace quorbelle::wire::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint: return "Varint";
    case WireType::kSixtyFourBit: return "SixtyFourBit";
    case WireType::kLengthDelimited: return "LengthDelimited";
    case WireType::kStartGroup: return "StartGroup";
    case WireType::kEndGroup: return "EndGroup";
    case WireType::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

bool is_utf8(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  // Tests eight bytes at once: the mask picks the top bit of each, which is clear in ASCII. The
  // byte loop then finds the exact spot, and only what follows needs the full check. ASCII bytes
  // are whole characters, so starting there cannot split a sequence.
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < size && data[i] < 0x80) ++i;
  if (i == size) return true;
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data + i), size - i));
}

void ProtoReader::fail_from_fields(const char* field) {
  // Only running past the end counts as an underflow; any other fault from fields_ is reported as
  // an invalid varint.
  fail(fields_.fault() == quorbelle::proto::FieldFault::kPastEnd ? Fault::kBufferUnderflow : Fault::kInvalidVarint,
       field);
}

bool ProtoReader::get_length_delimited(ByteView& body, const char* field) {
  if (fields_.read_length_delimited(body)) return true;
  fail_from_fields(field);
  return false;
}

bool ProtoReader::next() {
  if (fault_ != Fault::kNone) return false;
  if (!fields_.next()) {
    // False without a failure is the plain end of the input and leaves fault_ unset.
    if (fields_.failed()) fail(Fault::kInvalidVarint);
    return false;
  }
  const std::uint64_t key = fields_.key();
  // With the key held to 32 bits, the tag after the shift by 3 is at most 536870911, Protobuf's
  // highest field number.
  if (key > 0xffffffffull) {
    fault_value_ = key;
    fail(Fault::kInvalidKey);
    return false;
  }
  const std::uint8_t wire = fields_.wire_value();
  // Three bits can also hold 6 and 7, which name no wire type; refusing them here keeps the cast
  // below within the enumerators.
  if (wire > 5) {
    fault_value_ = wire;
    fail(Fault::kInvalidWireTypeValue);
    return false;
  }
  // A key of 26, for example, is tag 3 (26 >> 3) with wire type 2, length-delimited.
  tag_ = static_cast<std::uint32_t>(key >> 3);
  if (tag_ == 0) {
    fail(Fault::kInvalidTag);
    return false;
  }
  wire_ = static_cast<WireType>(wire);
  return true;
}

bool ProtoReader::expect(WireType wanted, const char* field) {
  if (wire_ == wanted) return true;
  expected_wire_ = wanted;
  fail(Fault::kWrongWireType, field);
  return false;
}

// Replaces the old value, so the last of several occurrences wins, while append_string keeps them
// all. The UTF-8 check comes before the assignment, so bad text leaves out unchanged.
void ProtoReader::read_string(std::string& out, const char* field) {
  if (!expect(WireType::kLengthDelimited, field)) return;
  ByteView body;
  if (!get_length_delimited(body, field)) return;
  if (!is_utf8(body.data(), body.size())) return fail(Fault::kNotUtf8, field);
  out.assign(reinterpret_cast<const char*>(body.data()), body.size());
}

void ProtoReader::append_string(std::vector<std::string>& out, const char* field) {
  if (!expect(WireType::kLengthDelimited, field)) return;
  ByteView body;
  if (!get_length_delimited(body, field)) return;
  if (!is_utf8(body.data(), body.size())) return fail(Fault::kNotUtf8, field);
  out.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
}

void ProtoReader::read_bytes(Bytes& out, const char* field) {
  ByteView value;
  read_view(value, field);
  if (!failed()) out.assign(value.begin(), value.end());
}

// Copies nothing: out is a view, so the bytes behind it must outlive its use. read_bytes is the
// copying form.
void ProtoReader::read_view(ByteView& out, const char* field) {
  if (!expect(WireType::kLengthDelimited, field)) return;
  ByteView body;
  if (!get_length_delimited(body, field)) return;
  out = body;
}

// Protobuf sends a negative int32 sign-extended to 64 bits, so -1 arrives as 0xffffffffffffffff.
// read_uint32 keeps the low half, 0xffffffff, and the cast makes it -1 again.
void ProtoReader::read_int32(std::int32_t& out, const char* field) {
  std::uint32_t v = 0;
  read_uint32(v, field);
  if (!failed()) out = static_cast<std::int32_t>(v);
}

void ProtoReader::read_uint32(std::uint32_t& out, const char* field) {
  std::uint64_t v = 0;
  read_uint64(v, field);
  if (!failed()) out = static_cast<std::uint32_t>(v);  // keeps the low 32 bits
}

void ProtoReader::read_int64(std::int64_t& out, const char* field) {
  std::uint64_t v = 0;
  read_uint64(v, field);
  if (!failed()) out = static_cast<std::int64_t>(v);
}

void ProtoReader::read_uint64(std::uint64_t& out, const char* field) {
  if (!expect(WireType::kVarint, field)) return;
  if (!fields_.read_varint(out)) fail_from_fields(field);
}

void ProtoReader::read_double(double& out, const char* field) {
  if (!expect(WireType::kSixtyFourBit, field)) return;
  std::uint64_t bits = 0;
  if (!fields_.read_fixed64(bits)) return fail_from_fields(field);
  // Copies the bit pattern; a cast would convert the integer's numeric value instead.
  std::memcpy(&out, &bits, 8);
}

// Takes wire and tag by value because next() overwrites wire_ and tag_ while a group is walked;
// tag still holds the opening number when the end-group arrives.
bool ProtoReader::skip_value(WireType wire, std::uint32_t tag, int depth) {
  switch (wire) {
    case WireType::kVarint:
    case WireType::kSixtyFourBit:
    case WireType::kThirtyTwoBit:
    case WireType::kLengthDelimited:
      if (fields_.skip()) return true;
      fail_from_fields();
      return false;
    case WireType::kStartGroup: {
      // Each nested group adds one to depth, so this bounds the call stack however deeply the
      // input nests its groups.
      if (depth >= kRecursionLimit) {
        fail(Fault::kRecursionLimit);
        return false;
      }
      // Every field up to the matching end-group belongs to the group.
      while (true) {
        if (!next()) {
          // Input ended inside the group: reading the next key fails.
          if (!failed()) fail(Fault::kInvalidVarint);
          return false;
        }
        if (wire_ == WireType::kEndGroup) {
          if (tag_ != tag) {
            fail(Fault::kUnexpectedEndGroup);
            return false;
          }
          return true;
        }
        if (!skip_value(wire_, tag_, depth + 1)) return false;
      }
    }
    case WireType::kEndGroup:
      // The loop above consumes the end-group of an open group, so one that gets here has no group
      // to close.
      fail(Fault::kUnexpectedEndGroup);
      return false;
  }
  return false;
}

void ProtoReader::skip() { (void)skip_value(wire_, tag_, 0); }

Error ProtoReader::error() const {
  std::string text;
  switch (fault_) {
    case Fault::kNone: text = "no error"; break;
    case Fault::kInvalidKey: text = fmt::format("invalid key value: {}", fault_value_); break;
    case Fault::kInvalidWireTypeValue: text = fmt::format("invalid wire type value: {}", fault_value_); break;
    case Fault::kInvalidTag: text = "invalid tag value: 0"; break;
    case Fault::kWrongWireType:
      text = fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_), wire_type_name(expected_wire_));
      break;
    case Fault::kInvalidVarint: text = "invalid varint"; break;
    case Fault::kBufferUnderflow: text = "buffer underflow"; break;
    case Fault::kNotUtf8: text = "invalid string value: data is not UTF-8 encoded"; break;
    case Fault::kRecursionLimit: text = "recursion limit reached"; break;
    case Fault::kUnexpectedEndGroup: text = "unexpected end group tag"; break;
  }
  std::string out = "failed to decode Protobuf message: ";
  // The record and field prefix appears only when the fault came with a field name; faults found
  // in a key, or while skipping, show the bare text.
  if (field_ != nullptr) fmt::format_to(std::back_inserter(out), "{}.{}: ", record_, field_);
  out += text;
  return invalid_data(std::move(out));
}

}  // namespace quorbelle::wire::proto
