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

bool ProtoReader::get_varint(std::uint64_t& v) {
  // A protobuf varint is at most ten bytes and the tenth may only carry the top bit.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) {
      fault_value_ = 0;
      return false;
    }
    const std::uint8_t b = *p_++;
    if (i == 9 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      v = value;
      return true;
    }
  }
  return false;
}

bool ProtoReader::get_length(std::size_t& n) {
  std::uint64_t len;
  if (!get_varint(len)) {
    fault_ = Fault::kInvalidVarint;
    return false;
  }
  if (len > static_cast<std::uint64_t>(end_ - p_)) {
    fault_ = Fault::kBufferUnderflow;
    return false;
  }
  n = static_cast<std::size_t>(len);
  return true;
}

bool ProtoReader::next() {
  if (fault_ != Fault::kNone || p_ == end_) return false;
  std::uint64_t key;
  if (!get_varint(key)) {
    fail(Fault::kInvalidVarint);
    return false;
  }
  if (key > 0xffffffffull) {
    fault_value_ = key;
    fail(Fault::kInvalidKey);
    return false;
  }
  const auto wire = static_cast<std::uint8_t>(key & 7);
  if (wire > 5) {
    fault_value_ = wire;
    fail(Fault::kInvalidWireTypeValue);
    return false;
  }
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

void ProtoReader::read_string(std::string& out, const char* field) {
  if (!expect(WireType::kLengthDelimited, field)) return;
  std::size_t n;
  if (!get_length(n)) {
    field_ = field;
    return;
  }
  if (!is_utf8(p_, n)) return fail(Fault::kNotUtf8, field);
  out.assign(reinterpret_cast<const char*>(p_), n);
  p_ += n;
}

void ProtoReader::append_string(std::vector<std::string>& out, const char* field) {
  if (!expect(WireType::kLengthDelimited, field)) return;
  std::size_t n;
  if (!get_length(n)) {
    field_ = field;
    return;
  }
  if (!is_utf8(p_, n)) return fail(Fault::kNotUtf8, field);
  out.emplace_back(reinterpret_cast<const char*>(p_), n);
  p_ += n;
}

void ProtoReader::read_bytes(Bytes& out, const char* field) {
  ByteView value;
  read_view(value, field);
  if (!failed()) out.assign(value.begin(), value.end());
}

void ProtoReader::read_view(ByteView& out, const char* field) {
  if (!expect(WireType::kLengthDelimited, field)) return;
  std::size_t n;
  if (!get_length(n)) {
    field_ = field;
    return;
  }
  out = ByteView(p_, n);
  p_ += n;
}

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
  if (!get_varint(out)) fail(Fault::kInvalidVarint, field);
}

void ProtoReader::read_double(double& out, const char* field) {
  if (!expect(WireType::kSixtyFourBit, field)) return;
  if (end_ - p_ < 8) return fail(Fault::kBufferUnderflow, field);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  std::memcpy(&out, &bits, 8);
  p_ += 8;
}

bool ProtoReader::skip_value(WireType wire, std::uint32_t tag, int depth) {
  switch (wire) {
    case WireType::kVarint: {
      std::uint64_t v;
      if (!get_varint(v)) {
        fail(Fault::kInvalidVarint);
        return false;
      }
      return true;
    }
    case WireType::kSixtyFourBit:
    case WireType::kThirtyTwoBit: {
      const std::ptrdiff_t n = wire == WireType::kSixtyFourBit ? 8 : 4;
      if (end_ - p_ < n) {
        fail(Fault::kBufferUnderflow);
        return false;
      }
      p_ += n;
      return true;
    }
    case WireType::kLengthDelimited: {
      std::size_t n;
      if (!get_length(n)) return false;
      p_ += n;
      return true;
    }
    case WireType::kStartGroup: {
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
      fail(Fault::kUnexpectedEndGroup);
      return false;
  }
  return false;
}

void ProtoReader::skip() { skip_value(wire_, tag_, 0); }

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
  if (field_ != nullptr) fmt::format_to(std::back_inserter(out), "{}.{}: ", record_, field_);
  out += text;
  return invalid_data(std::move(out));
}

}  // namespace quorbelle::wire::proto
