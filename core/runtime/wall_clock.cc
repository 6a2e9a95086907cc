#include "core/runtime/wall_clock.h"

#include <algorithm>
#include <chrono>
#include <ratio>
#include <type_traits>

namespace quorbelle::runtime {
namespace {

template <class Unit>
std::int64_t since_epoch() {
  // libstdc++'s system clock counts signed 64-bit nanoseconds, so every reading
  // fits in these units.
  static_assert(std::is_same_v<std::chrono::system_clock::duration::rep, std::int64_t>);
  static_assert(std::ratio_less_equal_v<std::chrono::system_clock::period, std::nano>);
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(count, 0);
}

}  // namespace

std::int64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }
std::int64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }
std::int64_t unix_nanos() { return since_epoch<std::chrono::nanoseconds>(); }

}  // namespace quorbelle::runtime
