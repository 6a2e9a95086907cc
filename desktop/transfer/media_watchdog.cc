/*
 * Two process-wide atomics carry the scheduler's last tick and phase to a coroutine that wakes on
 * a given clock, turns them into a warning text or nothing, and logs the result. The text comes
 * from a function of three plain numbers, so the threshold holds no hidden state. The coroutine
 * adds just the memory of which tick it has already reported.
 */
#include "desktop/transfer/media_watchdog.h"

#include <fmt/format.h>

#include <utility>

#include "core/log/log.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::desktop::transfer {

std::atomic<std::uint64_t>& scheduler_last_tick_ms() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::atomic<std::uint8_t>& scheduler_phase() {
  static std::atomic<std::uint8_t> value{0};
  return value;
}

// Relaxed order is enough: the code guards no other data, though a warning may pair a tick with a
// phase set slightly later.
void set_scheduler_phase(SchedulerPhase phase) {
  scheduler_phase().store(static_cast<std::uint8_t>(phase), std::memory_order_relaxed);
}

std::string_view scheduler_phase_name(std::uint8_t code) {
  switch (code) {
    case 1: return "drain";
    case 2: return "fill";
    case 3: return "init";
    case 4: return "transfer";
    case 5: return "completion";
    case 6: return "sleep";
    default: return "boot";
  }
}

std::optional<std::string> watchdog_warning(std::uint64_t last_ms, std::uint64_t now_ms, std::uint8_t phase) {
  if (last_ms == 0) return std::nullopt;
  // Unsigned subtraction would wrap to a huge stall if the clock went back, so that case counts as
  // 0.
  const std::uint64_t elapsed = now_ms > last_ms ? now_ms - last_ms : 0;
  if (elapsed <= kWatchdogQuietMs) return std::nullopt;
  const float seconds = static_cast<float>(elapsed) / 1000.0f;
  return fmt::format("[MEDIA-WATCHDOG] scheduler sin tick desde hace {:.1f}s \u2014 fase actual: {}", seconds,
                     scheduler_phase_name(phase));
}

runtime::Task<void> run_media_watchdog(runtime::Clock& clock, std::function<std::uint64_t()> wall_ms) {
  // One stall is told once: the tick it stopped at is kept until another comes.
  std::uint64_t told_for = 0;
  for (;;) {
    Status slept = co_await clock.sleep(kWatchdogPeriod);
    if (!slept) co_return;
    const std::uint64_t last = scheduler_last_tick_ms().load(std::memory_order_relaxed);
    const std::uint8_t phase = scheduler_phase().load(std::memory_order_relaxed);
    auto warning = watchdog_warning(last, wall_ms(), phase);
    if (!warning) continue;
    // A reported tick is never 0, so the initial 0 cannot silence the first stall.
    if (last == told_for) {
      log::debug(kTransferLogTarget, "{}", *warning);
      continue;
    }
    told_for = last;
    log::warn(kTransferLogTarget, "{}", *warning);
  }
}

std::uint64_t wall_clock_ms() {
  // A negative value cast to unsigned would become an enormous time.
  const std::int64_t ms = runtime::unix_millis();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace quorbelle::desktop::transfer
