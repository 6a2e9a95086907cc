#pragma once
// Small helpers shared by the store's table areas. Internal to core/store.
#include <chrono>
#include <cstdint>

namespace quorbelle::store::query {

// Wall-clock time in whole seconds since the Unix epoch; 0 for a clock set
// before 1970.
inline std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// An unsigned count or time as SQLite's signed integer; values past its range
// are held at the largest one instead of turning negative.
inline std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// a − b, or 0 when b is greater than a.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

}  // namespace quorbelle::store::query
