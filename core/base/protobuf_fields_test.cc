#include "core/base/protobuf_fields.h"

#include <gtest/gtest.h>

namespace quorbelle::proto {
namespace {

TEST(FieldReader, WalksEveryWireTypeInOrder) {
  // field 1 varint 150, field 2 bytes "hi", field 3 fixed64 1, field 4 fixed32 2
  const Bytes in = {0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i', 0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0x25, 2, 0, 0, 0};
  FieldReader r(in);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.number(), 1u);
  EXPECT_EQ(r.wire(), WireType::kVarint);
  std::uint64_t v = 0;
  ASSERT_TRUE(r.read_varint(v));
  EXPECT_EQ(v, 150u);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.wire(), WireType::kLengthDelimited);
  ByteView body;
  ASSERT_TRUE(r.read_length_delimited(body));
  EXPECT_EQ(Bytes(body.begin(), body.end()), (Bytes{'h', 'i'}));
  ASSERT_TRUE(r.next());
  std::uint64_t f64 = 0;
  ASSERT_TRUE(r.read_fixed64(f64));
  EXPECT_EQ(f64, 1u);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.number(), 4u);
  ASSERT_TRUE(r.skip());
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.failed());
}

TEST(FieldReader, FaultsAreKindsAndStay) {
  struct Case {
    Bytes in;
    FieldFault fault;
  };
  const Case cases[] = {
      {{0x80}, FieldFault::kVarint},                    // key runs past the end
      {{0x08, 0xff}, FieldFault::kVarint},              // value runs past the end
      {{0x12, 0x05, 'a'}, FieldFault::kPastEnd},        // body longer than what is left
      {{0x12, 0x80}, FieldFault::kVarint},              // length runs past the end
      {{0x19, 1, 2, 3}, FieldFault::kPastEnd},          // fixed64 cut short
      {{0x1d, 1, 2}, FieldFault::kPastEnd},             // fixed32 cut short
      {{0x0b}, FieldFault::kWireType},                  // a start group has no value to skip
      {{0x0e}, FieldFault::kWireType},                  // wire type 6
  };
  for (const Case& c : cases) {
    FieldReader r(c.in);
    if (r.next()) {
      EXPECT_FALSE(r.skip());
    }
    EXPECT_EQ(r.fault(), c.fault);
    EXPECT_FALSE(r.next());  // a failed reader stays failed
    EXPECT_EQ(r.fault(), c.fault);
  }
}

// Ten bytes whose last carries more than the top bit of a 64-bit value.
TEST(FieldReader, TenthVarintByteStrictOrLenient) {
  const Bytes in = {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03};
  FieldReader strict(in);
  ASSERT_TRUE(strict.next());
  std::uint64_t v = 0;
  EXPECT_FALSE(strict.read_varint(v));
  EXPECT_EQ(strict.fault(), FieldFault::kVarint);

  FieldReader lenient(in, FieldReader::Varints::kLenient);
  ASSERT_TRUE(lenient.next());
  ASSERT_TRUE(lenient.read_varint(v));
  EXPECT_EQ(v, 0xffffffffffffffffull);

  // Eleven bytes are too long either way.
  const Bytes eleven = {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0x01};
  FieldReader too_long(eleven, FieldReader::Varints::kLenient);
  ASSERT_TRUE(too_long.next());
  EXPECT_FALSE(too_long.read_varint(v));
}

}  // namespace
}  // namespace quorbelle::proto
