#pragma once
// Time as the maintenance tasks see it: every wait goes through `clock` (tests
// pass a ManualClock and run hours forward without sleeping), and Unix time for
// stored or logged stamps comes from `unix_seconds`.
#include <cstdint>
#include <functional>

#include "core/runtime/clock.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kMaintenanceTarget = "quorbelle_desktop";

struct TaskTime {
  runtime::Clock* clock = &runtime::system_clock();
  std::function<std::int64_t()> unix_seconds = [] { return runtime::unix_seconds(); };

  runtime::Clock& steady() const { return *clock; }
  std::int64_t now_unix() const { return unix_seconds(); }
};

}  // namespace quorbelle::desktop::tasks
