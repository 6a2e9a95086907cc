#pragma once
// Decimal numbers as our settings, list files and peers write them: an optional
// leading "+" (which std::from_chars refuses), then ASCII digits and nothing else.
// A value that does not fit is invalid, never wrapped or clamped.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorbelle {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// The same with a "-" allowed in place of the "+".
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace quorbelle
