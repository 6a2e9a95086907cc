/*
 * Two tables pin the accepted spellings and the exact range limits of both parsers, comparing
 * whole optionals so that a refusal and a wrong value are told apart.
 */
#include "core/base/decimal.h"

#include <gtest/gtest.h>

namespace quorbelle {
namespace {

TEST(DecimalTest, UnsignedTable) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Twenty nines has as many digits as the maximum, so it is the range check on the last digit
  // that refuses it.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},   // one past the top
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not ASCII
  };
  // The quotes make an empty text or a stray space visible in a failure.
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << "'" << c.text << "'";
}

TEST(DecimalTest, SignedTable) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // The negative side reaches one further: magnitude 9223372036854775808 passes with a minus and
  // fails without.
  const Case cases[] = {
      {"-5", -5},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"-+5", std::nullopt},
      {"+-5", std::nullopt},
      {"-", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_i64(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
}  // namespace quorbelle
