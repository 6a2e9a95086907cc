#pragma once
// Wall-clock time since the Unix epoch (std::chrono::system_clock), for time
// stamps that are stored or sent; never for measuring intervals (use Clock). A
// clock set before 1970 reads as 0: no stored or sent time stamp is negative.
// Kept apart from clock.h so that code without timers reads the time without
// the runtime's headers.
#include <cstdint>
#include <limits>

namespace quorbelle::runtime {

std::int64_t unix_seconds();
std::int64_t unix_millis();
std::int64_t unix_nanos();

// How long before `now` the time stamp `stamp` lies (negative: after it), held to
// the range of the type. A peer's time stamp may be anything, INT64_MIN
// included, so an age computed from one never subtracts plainly.
constexpr std::int64_t seconds_since(std::int64_t stamp, std::int64_t now) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, stamp, &age)) {
    return stamp < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age;
}

}  // namespace quorbelle::runtime
