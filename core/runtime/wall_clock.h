#pragma once
// Wall-clock time since the Unix epoch (std::chrono::system_clock), for time
// stamps that are stored or sent; never for measuring intervals (use Clock). A
// clock set before 1970 reads as 0: no stored or sent time stamp is negative.
// Kept apart from clock.h so that code without timers reads the time without
// the runtime's headers.
#include <cstdint>

namespace quorbelle::runtime {

std::int64_t unix_seconds();
std::int64_t unix_millis();
std::int64_t unix_nanos();

}  // namespace quorbelle::runtime
