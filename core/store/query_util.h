#pragma once
// Small helpers shared by the store's table areas. Internal to core/store.
#include <cstdint>

namespace quorbelle::store::query {

// An unsigned count or time as SQLite's signed integer; values past its range
// are held at the largest one instead of turning negative.
inline std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// a − b, or 0 when b is greater than a.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

}  // namespace quorbelle::store::query
