/*
 * Checks the text codecs against known vectors, round trips and malformed input. The negative
 * cases matter most, since the decoders must refuse near misses instead of repairing them.
 */
#include "core/base/encoding.h"

#include <gtest/gtest.h>

namespace quorbelle {
namespace {

TEST(Hex, RoundTripAndCase) {
  Bytes data = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(data), "000fa5ff");
  EXPECT_EQ(from_hex("000FA5ff").value(), data);
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, RejectsOddLengthAndBadDigits) {
  EXPECT_EQ(from_hex("abc").error().message(), "odd number of hex digits");
  EXPECT_EQ(from_hex("zz").error().code(), ErrorCode::kInvalidData);
}

TEST(Hex, LowerHexId) {
  std::string id(64, 'a');
  EXPECT_TRUE(is_lower_hex_id(id));
  id[3] = 'A';
  EXPECT_FALSE(is_lower_hex_id(id));
  EXPECT_FALSE(is_lower_hex_id(std::string(63, '0')));
  // This text is 64 characters long, so it is the dots and the slash that fail, not the length.
  EXPECT_FALSE(is_lower_hex_id("../" + std::string(61, '0')));
}

// RFC 4648 section 10 vectors.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), to_bytes(plain));
  }
}

TEST(Base64, RejectsMalformed) {
  // "Zg", "Zg=" and "Zm 9v" fail on length before any character is looked at. The others are whole
  // groups, refused for a misplaced "=", a foreign character or, in "Zh==", leftover bits.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!A==", "Zm 9v", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Utf8, Table) {
  // The row with an embedded NUL gives its length, because a plain literal would end at "a" and
  // test nothing new.
  const std::pair<std::string, bool> cases[] = {
      {"hola", true},
      {"\xc3\xb1", true},                 // ñ
      {"\xe2\x82\xac", true},             // €
      {"\xf0\x9f\x98\x80", true},         // emoji
      {"\xc0\xaf", false},                // overlong '/'
      {"\xe0\x80\xaf", false},            // overlong, three bytes
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xc3", false},                    // truncated
      {"\x80", false},                    // stray continuation
      {std::string("a\0b", 3), true},
  };
  // Printed as hex because the failing bytes may not be printable text.
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_utf8(text), ok) << to_hex(as_bytes(text));
}

}  // namespace
}  // namespace quorbelle
