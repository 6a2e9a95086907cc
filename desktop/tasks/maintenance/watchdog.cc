/*
 * Detects a stuck network loop from outside it, using two detached threads that share only an
 * atomic progress stamp with the loop. One thread waits until the stamp is too old, then logs,
 * spawns a replacement process and exits, in that order, because nothing can run after the exit.
 * The other queues keepalive commands and counts checks in which the stamp did not change. It only
 * logs, so restarting is left to the first thread. Both loops take their time from a WatchClock,
 * whose sleep result decides whether they continue.
 */
#include "desktop/tasks/maintenance/watchdog.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/runtime/clock.h"
#include "core/runtime/thread_name.h"

extern char** environ;

namespace quorbelle::desktop::tasks {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop";

class SystemWatchClock final : public WatchClock {
 public:
  std::uint64_t now_ms() override { return runtime::monotonic_millis(); }
  bool sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
    return true;
  }
};

}  // namespace

WatchClock& system_watch_clock() {
  // Both detached threads may use this one object at once; it holds no state, and a function-local
  // static is initialised only once even under concurrent first calls.
  static SystemWatchClock clock;
  return clock;
}

// The loop can store a newer stamp after the caller read the clock. With stamp 1005 and now 1000,
// plain unsigned subtraction would wrap to a huge value and look like a stall; this gives 0.
std::uint64_t stall_ms(std::uint64_t stamp, std::uint64_t now) { return now > stamp ? now - stamp : 0; }

std::optional<std::uint64_t> wait_for_stall(const std::atomic<std::uint64_t>& stamp, WatchClock& clock) {
  while (clock.sleep_for(kWatchdogCheckInterval)) {
    const std::uint64_t now = clock.now_ms();
    // Relaxed order is enough because only the number itself matters; no other data is read on the
    // strength of it.
    const std::uint64_t stalled = stall_ms(stamp.load(std::memory_order_relaxed), now);
    // Checks come 15 s apart, so a stall is noticed somewhere between just over 90 s and about 105
    // s after the last stamp.
    if (stalled > kWatchdogStallLimitMs) return stalled;
  }
  return std::nullopt;
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Arguments are separated by NUL bytes, and empty ones are kept: "app\0\0-v\0" gives "app", ""
  // and "-v". A last argument without its NUL runs to the end of the data.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

Result<int> spawn_new_instance(const RestartTarget& target) {
  std::vector<std::string> arguments = target.arguments.empty() ? current_arguments() : target.arguments;
  // Reached when the command line could not be read; the new program still gets an argv[0].
  if (arguments.empty()) arguments.push_back(target.executable);
  std::vector<char*> argv;
  // These pointers refer into `arguments`, which must stay unchanged until posix_spawn returns.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors are close-on-exec where this process opens them; this also
  // covers any a library opened without the flag, so the new instance can bind
  // its ports and open the store as soon as this one is gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A spawned process otherwise inherits the calling thread's signal mask, so signals blocked here
  // would stay blocked there.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own: the new instance outlives this process and its group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, target.executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) return Error(ErrorCode::kIo, std::error_code(rc, std::generic_category()).message());
  return static_cast<int>(pid);
}

void run_watchdog(ProgressStamp stamp, WatchClock& clock, RestartTarget target) {
  if (!wait_for_stall(*stamp, clock)) return;
  // Room in the log queue first, so the error line itself is never the one dropped.
  log::flush();
  log::error(kTarget,
             "[WATCHDOG] event loop de red congelado >90s sin progreso \u2014 reiniciando proceso para auto-rescatar "
             "la app");
  auto started = spawn_new_instance(target);
  int code = 0;
  if (started) {
    log::info(kTarget, "[WATCHDOG] nueva instancia iniciada (pid {})", *started);
  } else {
    log::error(kTarget, "[WATCHDOG] no se pudo iniciar la nueva instancia: {}", started.error().message());
    code = kRestartFailedExitCode;
  }
  // Everything logged so far reaches the file before the process ends.
  log::shutdown();
  // Skips static destructors and atexit handlers, so ending the process cannot hang on teardown
  // that involves the stalled loop.
  _exit(code);
}

std::optional<std::string> KeepaliveCounter::check(std::uint64_t stamp) {
  // Parked time is counted as 5 s per check, not measured, so a late wake-up still adds only 5.
  const std::uint64_t step = static_cast<std::uint64_t>(kKeepaliveInterval.count() / 1000);
  if (stamp == last_seen_) {
    parked_ += step;
    // With an unchanged stamp the count goes 5, 10, 15, 20: the fourth check warns, and so does
    // each later one until the stamp moves.
    if (parked_ >= kKeepaliveWarnAfterSecs) {
      return fmt::format("[KEEPALIVE] loop de red sin despachar {}s pese a keepalive encolado", parked_);
    }
    return std::nullopt;
  }
  std::optional<std::string> line;
  // Recovery is reported only if a warning came before it; a pause of 15 s ends silently.
  if (parked_ >= kKeepaliveWarnAfterSecs) {
    line = fmt::format("[KEEPALIVE] loop de red volvi\u00f3 a despachar tras {}s aparcado", parked_);
  }
  parked_ = 0;
  last_seen_ = stamp;
  return line;
}

void run_keepalive(ProgressStamp stamp, state::CommandSender commands, WatchClock& clock) {
  KeepaliveCounter counter(stamp->load(std::memory_order_relaxed));
  while (clock.sleep_for(kKeepaliveInterval)) {
    // Never waits: a full or closed channel costs this one keepalive.
    (void)commands.try_send(state::NetworkCommand{state::NetworkCommand::Keepalive{}});
    // This check follows directly on the send, so it mostly reflects how the loop handled earlier
    // keepalives.
    if (auto line = counter.check(stamp->load(std::memory_order_relaxed))) log::warn(kTarget, "{}", *line);
  }
}

void start_watchdog_thread(ProgressStamp stamp) {
  // The catch covers only a failure to create the thread; an exception escaping the thread's own
  // body would terminate the process.
  try {
    std::thread([stamp = std::move(stamp)]() mutable {
      runtime::name_this_thread(kWatchdogThreadName);
      run_watchdog(std::move(stamp));
    }).detach();
  } catch (const std::system_error& e) {
    log::panic(fmt::format("spawn net-loop-watchdog: {}", e.what()));
  }
}

void start_keepalive_thread(ProgressStamp stamp, state::CommandSender commands) {
  try {
    // The thread owns its copies of the stamp pointer and sender, so it relies on nothing in the
    // caller's frame once detached.
    std::thread([stamp = std::move(stamp), commands = std::move(commands)]() mutable {
      runtime::name_this_thread(kKeepaliveThreadName);
      run_keepalive(std::move(stamp), std::move(commands));
    }).detach();
  } catch (const std::system_error& e) {
    log::panic(fmt::format("spawn net-loop-keepalive: {}", e.what()));
  }
}

}  // namespace quorbelle::desktop::tasks
