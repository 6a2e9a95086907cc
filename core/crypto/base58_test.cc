/*
 * Checks base58 in both directions over the same hex and text pairs, including empty input and
 * runs of leading zero bytes, then the text the decoder refuses.
 */
#include "core/crypto/base58.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace quorbelle::crypto {
namespace {

TEST(Base58, KnownValues) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"516b6fcd0f", "ABnLTmg"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
  };
  for (const auto& c : cases) {
    auto bytes = from_hex(c.hex).value();
    EXPECT_EQ(base58_encode(bytes), c.text) << c.hex;
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(to_hex(*back), c.hex);
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabetAndOverlongText) {
  // The explicit length keeps the NUL and the b after it in the view.
  const std::string_view bads[] = {"0", "O", "I", "l", "ab+c", "abc ", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(base58_decode(bad)) << bad;
  }
  // '2' is a valid digit, so only the length can fail here: 257 is one past the default limit, and
  // 300 passes once the limit is raised.
  EXPECT_FALSE(base58_decode(std::string(257, '2')));
  EXPECT_TRUE(base58_decode(std::string(300, '2'), 300));
}

}  // namespace
}  // namespace quorbelle::crypto
