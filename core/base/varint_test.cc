/*
 * Checks the varint writer, size count and reader against the same byte strings, so that the three
 * agree, then the inputs the reader refuses in each style.
 */
#include "core/base/varint.h"

#include <gtest/gtest.h>

namespace quorbelle {
namespace {

TEST(Varint, EncodesKnownValues) {
  // Values on both sides of a length change: 127 is the last to fit one byte, 128 the first to
  // need two and 16384 the first to need three.
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [value, bytes] : cases) {
    Bytes out;
    append_varint(out, value);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(varint_size(value), bytes.size());
    auto read = read_varint(bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, value);
    EXPECT_EQ(read->length, bytes.size());
  }
}

TEST(Varint, Errors) {
  EXPECT_EQ(read_varint(Bytes{0x80}).error().code(), ErrorCode::kUnexpectedEof);
  EXPECT_EQ(read_varint(Bytes{}).error().code(), ErrorCode::kUnexpectedEof);
  Bytes eleven(10, 0xff);
  eleven.push_back(0x01);
  EXPECT_EQ(read_varint(eleven).error().message(), "varint too long");
  // Multiformats: nine bytes at most and minimal form only.
  EXPECT_EQ(read_varint(Bytes{0x80, 0x00}, VarintStyle::kMultiformat).error().message(),
            "varint not minimally encoded");
  EXPECT_TRUE(read_varint(Bytes{0x80, 0x00}).has_value());
  // The encoding of UINT64_MAX, which the protobuf style reads; the multiformat style gives up
  // after nine bytes.
  Bytes ten(9, 0xff);
  ten.push_back(0x01);
  EXPECT_FALSE(read_varint(ten, VarintStyle::kMultiformat).has_value());
}

}  // namespace
}  // namespace quorbelle
