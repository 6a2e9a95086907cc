#pragma once
// The small protobuf (proto3) codec behind every gossip record: implicit
// presence, ascending tags, nothing packed, unknown fields skipped.
//
// Records describe their fields once, to a sizing sink and to a writing sink, so
// the exact length is known before a byte is written. Decoding goes through
// ProtoReader, which remembers the first fault together with the record and field
// it happened in, so that the error text matches what peers' logs show.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/protobuf_fields.h"
#include "core/base/varint.h"

namespace quorbelle::wire::proto {

using quorbelle::proto::WireType;

std::string_view wire_type_name(WireType type);

// Groups nest at most this deep when skipped.
inline constexpr int kRecursionLimit = 100;

inline std::size_t varint_length(std::uint64_t v) { return varint_size(v); }

// Counts the bytes a record will take.
class SizeSink {
 public:
  void string(std::uint32_t tag, std::string_view v) {
    if (!v.empty()) delimited(tag, v.size());
  }
  void bytes(std::uint32_t tag, const Bytes& v) {
    if (!v.empty()) delimited(tag, v.size());
  }
  void strings(std::uint32_t tag, const std::vector<std::string>& v) {
    for (const auto& s : v) delimited(tag, s.size());
  }
  void int32(std::uint32_t tag, std::int32_t v) {
    if (v != 0) varint(tag, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void uint32(std::uint32_t tag, std::uint32_t v) {
    if (v != 0) varint(tag, v);
  }
  void int64(std::uint32_t tag, std::int64_t v) {
    if (v != 0) varint(tag, static_cast<std::uint64_t>(v));
  }
  void uint64(std::uint32_t tag, std::uint64_t v) {
    if (v != 0) varint(tag, v);
  }
  void float64(std::uint32_t tag, double v) {
    if (v != 0.0) size_ += varint_length(tag << 3) + 8;  // NaN != 0.0 is written; -0.0 is not
  }
  std::size_t size() const { return size_; }

 private:
  void delimited(std::uint32_t tag, std::size_t n) { size_ += varint_length(tag << 3) + varint_length(n) + n; }
  void varint(std::uint32_t tag, std::uint64_t v) { size_ += varint_length(tag << 3) + varint_length(v); }
  std::size_t size_ = 0;
};

// Writes into room that SizeSink measured; `out` must have that much space.
class WriteSink {
 public:
  explicit WriteSink(std::uint8_t* out) : p_(out) {}
  void string(std::uint32_t tag, std::string_view v) {
    if (!v.empty()) delimited(tag, v.data(), v.size());
  }
  void bytes(std::uint32_t tag, const Bytes& v) {
    if (!v.empty()) delimited(tag, v.data(), v.size());
  }
  void strings(std::uint32_t tag, const std::vector<std::string>& v) {
    for (const auto& s : v) delimited(tag, s.data(), s.size());
  }
  void int32(std::uint32_t tag, std::int32_t v) {
    if (v != 0) field_varint(tag, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void uint32(std::uint32_t tag, std::uint32_t v) {
    if (v != 0) field_varint(tag, v);
  }
  void int64(std::uint32_t tag, std::int64_t v) {
    if (v != 0) field_varint(tag, static_cast<std::uint64_t>(v));
  }
  void uint64(std::uint32_t tag, std::uint64_t v) {
    if (v != 0) field_varint(tag, v);
  }
  void float64(std::uint32_t tag, double v) {
    if (v == 0.0) return;
    put_varint(tag << 3 | 1);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  std::uint8_t* position() const { return p_; }

 private:
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(v);
  }
  void field_varint(std::uint32_t tag, std::uint64_t v) {
    put_varint(tag << 3);
    put_varint(v);
  }
  void delimited(std::uint32_t tag, const void* data, std::size_t n) {
    put_varint(tag << 3 | 2);
    put_varint(n);
    std::memcpy(p_, data, n);
    p_ += n;
  }
  std::uint8_t* p_;
};

// Appends the record's encoding to `out`. A free function
// `template <class Sink> void visit_fields(const Record&, Sink&)`, found by
// argument-dependent lookup, lists the record's fields in tag order.
template <class Record>
void append_record(const Record& record, Bytes& out) {
  SizeSink sizer;
  visit_fields(record, sizer);
  const std::size_t start = out.size();
  out.resize(start + sizer.size());
  WriteSink writer(out.data() + start);
  visit_fields(record, writer);
}

template <class Record>
std::size_t record_size(const Record& record) {
  SizeSink sizer;
  visit_fields(record, sizer);
  return sizer.size();
}

template <class Record>
Bytes encode_record(const Record& record) {
  Bytes out;
  append_record(record, out);
  return out;
}

// Walks the fields of one encoded record. Usage:
//   ProtoReader r(bytes, "ChatMessage");
//   while (r.next()) switch (r.tag()) { case 1: r.read_string(m.id, "id"); break; ...
//                                       default: r.skip(); }
//   if (r.failed()) return r.error();
// Every read checks the wire type against the field's own; after the first fault
// next() returns false and the fault stays.
class ProtoReader {
 public:
  ProtoReader(ByteView in, const char* record) : fields_(in), record_(record) {}

  bool next();
  std::uint32_t tag() const { return tag_; }
  WireType wire_type() const { return wire_; }

  void read_string(std::string& out, const char* field);
  void append_string(std::vector<std::string>& out, const char* field);
  void read_bytes(Bytes& out, const char* field);
  // A length-delimited value (bytes or an embedded record) without a copy; it
  // points into the input, so it lives as long as the input does.
  void read_view(ByteView& out, const char* field);
  void read_int32(std::int32_t& out, const char* field);
  void read_uint32(std::uint32_t& out, const char* field);
  void read_int64(std::int64_t& out, const char* field);
  void read_uint64(std::uint64_t& out, const char* field);
  void read_double(double& out, const char* field);
  // Skips the value of a field this record does not define.
  void skip();

  bool failed() const { return fault_ != Fault::kNone; }
  // "failed to decode Protobuf message: [Record.field: ]<text>", code kInvalidData.
  Error error() const;

 private:
  enum class Fault {
    kNone,
    kInvalidKey,
    kInvalidWireTypeValue,
    kInvalidTag,
    kWrongWireType,
    kInvalidVarint,
    kBufferUnderflow,
    kNotUtf8,
    kRecursionLimit,
    kUnexpectedEndGroup,
  };

  bool get_length_delimited(ByteView& body, const char* field);
  bool expect(WireType wanted, const char* field);
  void fail(Fault f, const char* field = nullptr) {
    fault_ = f;
    field_ = field;
  }
  // The field reader's fault in this reader's words.
  void fail_from_fields(const char* field = nullptr);
  bool skip_value(WireType wire, std::uint32_t tag, int depth);

  quorbelle::proto::FieldReader fields_;
  const char* record_;
  const char* field_ = nullptr;
  std::uint32_t tag_ = 0;
  WireType wire_ = WireType::kVarint;
  Fault fault_ = Fault::kNone;
  std::uint64_t fault_value_ = 0;
  WireType expected_wire_ = WireType::kVarint;
};

// Fast UTF-8 check: an ASCII run takes eight bytes per step.
bool is_utf8(const std::uint8_t* data, std::size_t size);

}  // namespace quorbelle::wire::proto
