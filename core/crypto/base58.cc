/*
 * Converts between bytes and base-58 text by long multiplication. Both directions keep the number
 * so far as digits of the target base, least significant first, and for each input symbol multiply
 * it by the source base and add the symbol. Leading zeros do not change the number, so they are
 * counted apart and put back in front of the digits, which are written out in reverse.
 */
#include "core/crypto/base58.h"

#include <algorithm>
#include <array>

namespace quorbelle::crypto {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> t{};
  // Zero is a real digit ('1'), so characters outside the alphabet need a negative mark.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough base-58 digits for the rest.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;  // significant digits, stored least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // Runs past used while a carry remains, which is how the number grows: byte 0x61 is 97 = 1 *
    // 58 + 39, stored as 39, 1 and written "2g".
    for (; j < used || carry != 0; ++j) {
      carry += 256u * digits[j];
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (std::size_t j = used; j-- > 0;) out.push_back(kAlphabet[digits[j]]);
  return out;
}

Result<Bytes> base58_decode(std::string_view text, std::size_t max_text_length) {
  if (text.size() > max_text_length) return invalid_data("base58 text too long");
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58)/log(256) < 0.733
  std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps bytes above 0x7F from becoming a negative index where char is signed.
    int digit = kIndex[static_cast<unsigned char>(text[i])];
    if (digit < 0) return invalid_data("invalid base58 character");
    unsigned carry = static_cast<unsigned>(digit);
    std::size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      carry += 58u * bytes[j];
      bytes[j] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(ones, 0);
  out.reserve(ones + used);
  for (std::size_t j = used; j-- > 0;) out.push_back(bytes[j]);
  return out;
}

}  // namespace quorbelle::crypto
