#include "desktop/startup/startup.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/log/panic.h"
#include "desktop/startup/data_dir.h"
#include "desktop/startup/fatal_errors.h"
#include "quorbelle/version.h"

namespace quorbelle::desktop {
namespace {

// Before the log exists a fatal failure can only go to stderr.
int fail_before_log(std::string_view message, const Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(), error.message().c_str());
  return log::kPanicExitCode;
}

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask of the
// thread that starts them), so they are only ever taken by wait_for_stop_signal.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int wait_for_stop_signal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace

int run_desktop(std::span<const std::string> args) {
  const sigset_t stop_signals = block_stop_signals();

  // 1. Data directory.
  const std::filesystem::path data_dir = resolve_data_dir(args, DataDirEnvironment::from_process());
  if (auto created = create_data_dir(data_dir); !created) {
    return fail_before_log("Failed to create data dir", created.error());
  }

  // 2 and 3. Log file, filter and line format.
  log::LogConfig log_config;
  log_config.directory = data_dir;
  log_config.filter = log::Filter::from_env_value(std::getenv(log::kFilterEnvVar));
  if (auto installed = log::install(std::move(log_config)); !installed) {
    return fail_before_log("Failed to start logging", installed.error());
  }

  // 4. Fatal-error handler. From here on a fatal failure is log::fatal(...), which
  // logs "[PANIC] ..." and ends the process with exit code 101.
  install_fatal_error_handlers(kStartupTarget);
  log::info(kStartupTarget, "Quorbelle {} starting, data dir {}", kCommitId, data_dir.string());

  // 5. Identity and keypair encoding.
  // 6. Profile.
  // 7. Peer list migration.
  // 8. Store, twice.
  // 9. Placeholder group names.
  // 10. Storage volumes.
  // 11. Node, with agent_version() (quorbelle/version.h).
  // 12. Command channel.
  // 13. LAN discovery task.
  // 14. Download queue, seek hints and the network handle.
  // 15. Shared state, first group.
  // 16. Media listener.
  // 17. Vezuz settings and folder repairs.
  // 18. Shared state, second group.
  // 19. Keypair for the set-up hook.
  // 20. Broadcast channel.
  // 21. Content filter.
  // 22. Shared state, third group.
  // 23. Nerve outbox retry task.
  // 24. Shell builder, state, command dispatcher and set-up hook.
  // 25. Generated context.
  // 26. Run. Until the shell exists, the process runs until it is asked to stop.
  const int sig = wait_for_stop_signal(stop_signals);
  log::info(kStartupTarget, "Received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  log::shutdown();
  return 0;
}

}  // namespace quorbelle::desktop
