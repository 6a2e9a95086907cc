/*
 * Both parsers share one digit loop: the signed one takes off a minus, has the unsigned one read
 * the magnitude, then checks it against the signed range.
 */
#include "core/base/decimal.h"

namespace quorbelle {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. With value 1844674407370955161,
    // digit 5 gives that same limit and passes; digit 6 lowers it by one and fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) {
    text.remove_prefix(1);
    // "-+5" is not a number.
    if (text.starts_with('+')) return std::nullopt;
  }
  const auto magnitude = parse_decimal_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // Unsigned negation wraps by definition, so magnitude 2^63 becomes INT64_MIN without signed
    // overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace quorbelle
