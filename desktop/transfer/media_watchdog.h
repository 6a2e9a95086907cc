#pragma once
// The download scheduler's watchdog: every 15 s it compares the time of the
// scheduler's last tick with the wall clock and warns when the scheduler has been
// still for more than 30 s, naming the phase it stopped in. It only reports.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.h"

namespace quorbelle::desktop::transfer {

inline constexpr std::string_view kTransferLogTarget = "quorbelle_desktop::transfer";

enum class SchedulerPhase : std::uint8_t {
  kBoot = 0,
  kDrain = 1,
  kFill = 2,
  kInit = 3,
  kTransfer = 4,
  kCompletion = 5,
  kSleep = 6,
};

// The two values the scheduler writes and the watchdog reads, one per process:
// the wall-clock milliseconds of the latest tick (0 before the first) and the
// current phase code.
std::atomic<std::uint64_t>& scheduler_last_tick_ms();
std::atomic<std::uint8_t>& scheduler_phase();
void set_scheduler_phase(SchedulerPhase phase);

// "drain", "fill", "init", "transfer", "completion", "sleep"; "boot" for 0 and
// any other code.
std::string_view scheduler_phase_name(std::uint8_t code);

inline constexpr runtime::Duration kWatchdogPeriod = std::chrono::seconds(15);
inline constexpr std::uint64_t kWatchdogQuietMs = 30'000;

// The warning for a last tick `last_ms` seen at `now_ms` in phase `phase`, when
// one is due: none before the first tick, none for 30,000 ms or less, none for a
// clock that went back.
std::optional<std::string> watchdog_warning(std::uint64_t last_ms, std::uint64_t now_ms, std::uint8_t phase);

// Sleeps 15 s on `clock`, checks, logs the warning at warning level once per
// stall (later checks of the same stall at debug level), for ever (or until the
// clock's sleep is cancelled). `wall_ms` reads the wall clock. A scheduler that
// waits for work shows no tick meanwhile (0).
runtime::Task<void> run_media_watchdog(runtime::Clock& clock, std::function<std::uint64_t()> wall_ms);

// The wall clock in milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_ms();

}  // namespace quorbelle::desktop::transfer
