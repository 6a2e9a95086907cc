#pragma once
// The two watch threads of the network loop. The loop writes its progress stamp
// at the start of every pass; the threads only read it.
//
//   "net-loop-watchdog"  every 15 s: when the loop made no progress for more than
//                        90 s, starts a new instance of this executable with the
//                        same arguments and ends this process.
//   "net-loop-keepalive" every 5 s: offers a no-op command to the loop, so an idle
//                        but healthy loop still completes passes, and warns when
//                        the loop stays parked despite it.
//
// The stamp is milliseconds on the monotonic clock (runtime::monotonic_millis()), not the
// wall clock: setting the clock forward, or a suspend and resume, is no stall.
// Both threads block in plain sleeps and never touch the asynchronous runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/network_command.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kWatchdogThreadName = "net-loop-watchdog";
inline constexpr std::string_view kKeepaliveThreadName = "net-loop-keepalive";
inline constexpr std::chrono::milliseconds kWatchdogCheckInterval{15'000};
// A stall longer than this (90,001 ms or more) restarts the process.
inline constexpr std::uint64_t kWatchdogStallLimitMs = 90'000;
inline constexpr std::chrono::milliseconds kKeepaliveInterval{5'000};
// The keepalive warns once the loop stayed parked for 20 s (four checks) or more.
inline constexpr std::uint64_t kKeepaliveWarnAfterSecs = 20;
// The exit code of a restart whose new instance could not be started.
inline constexpr int kRestartFailedExitCode = 70;

using ProgressStamp = std::shared_ptr<std::atomic<std::uint64_t>>;

// The time the threads read and the sleeps they take. Production uses the
// process's monotonic clock and real sleeps; tests move time themselves.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  // Monotonic milliseconds, the unit of the progress stamp.
  virtual std::uint64_t now_ms() = 0;
  // Blocks for `duration`; false ends the thread's loop (tests only).
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process's WatchClock: runtime::monotonic_millis() and real sleeps.
WatchClock& system_watch_clock();

// How long the loop has made no progress: now minus the stamp, 0 when the stamp
// is later.
std::uint64_t stall_ms(std::uint64_t stamp, std::uint64_t now);

// Sleeps a check interval at a time until a check sees a stall of more than
// 90 s; answers that stall. Nothing when the clock ends the loop.
std::optional<std::uint64_t> wait_for_stall(const std::atomic<std::uint64_t>& stamp, WatchClock& clock);

struct RestartTarget {
  // The file that is started again.
  std::string executable = "/proc/self/exe";
  // argv of the new instance, the program name first; the current process's
  // (from /proc/self/cmdline) when empty.
  std::vector<std::string> arguments;
};

// The current process's arguments, the program name first; empty when
// /proc/self/cmdline cannot be read.
std::vector<std::string> current_arguments();

// Starts `target` detached in a session of its own, with no descriptor of this
// process beyond standard input, output and error, and does not wait for it.
// Answers the new process id, or the error.
Result<int> spawn_new_instance(const RestartTarget& target);

// The watchdog's body: waits for a stall, logs "[WATCHDOG] event loop de red
// congelado >90s sin progreso — reiniciando proceso para auto-rescatar la app",
// starts the new instance, makes sure every line logged so far is in the log
// file, and ends the process: exit code 0 when the new instance started, else
// kRestartFailedExitCode. Returns only when the clock ends the loop.
void run_watchdog(ProgressStamp stamp, WatchClock& clock = system_watch_clock(), RestartTarget target = {});

// The keepalive's count: what one check sees and what it logs.
class KeepaliveCounter {
 public:
  explicit KeepaliveCounter(std::uint64_t first_stamp) : last_seen_(first_stamp) {}
  // One check with the stamp read now: the warning line it logs, if any.
  std::optional<std::string> check(std::uint64_t stamp);
  std::uint64_t parked_secs() const { return parked_; }

 private:
  std::uint64_t last_seen_;
  std::uint64_t parked_ = 0;
};

// The keepalive's body: every 5 s offers NetworkCommand::Keepalive without
// waiting (a full or closed channel costs that one command, silently), then
// checks the stamp. Returns only when the clock ends the loop.
void run_keepalive(ProgressStamp stamp, state::CommandSender commands, WatchClock& clock = system_watch_clock());

// Starts both threads detached, the watchdog first. A thread that cannot be
// started ends the process with "spawn net-loop-watchdog" or "spawn
// net-loop-keepalive".
void start_watchdog_thread(ProgressStamp stamp);
void start_keepalive_thread(ProgressStamp stamp, state::CommandSender commands);

}  // namespace quorbelle::desktop::tasks
