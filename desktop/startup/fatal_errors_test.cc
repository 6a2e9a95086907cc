/*
 * Checks what is logged and how the process ends when a runtime task panics or throws. Each test
 * runs its body in a death-test child, which installs the log in a temporary folder, then the
 * fatal error handlers, and only then starts a runtime. The parent owns that folder, so once the
 * child has ended with the expected code it can still read the log the child wrote.
 */
#include "desktop/startup/fatal_errors.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::desktop {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

runtime::Task<void> panicking_task() {
  log::panic("task invariant broken");
  co_return;
}

// The co_return that is never reached makes this a coroutine. Without it the exception would leave
// the plain function call at spawn and not come out of a task.
runtime::Task<void> throwing_task() {
  throw std::runtime_error("task threw");
  co_return;
}

runtime::Task<int> healthy_task() { co_return 7; }

TEST(FatalErrors, APanickingTaskEndsOnlyItselfAndIsLoggedOnce) {
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        log::LogConfig config;
        config.directory = dir.path();
        if (!log::install(std::move(config))) std::_Exit(2);
        install_fatal_error_handlers("quorbelle_desktop");
        // The runtime drops tasks still queued when it goes, so wait until both
        // failures have reached the handler the line above installed.
        static std::atomic<int> reported{0};
        runtime::set_uncaught_task_handler([](std::exception_ptr failure) {
          // This handler replaces the installed one, so it has to do the reporting itself.
          // Counting comes after the report, so a count of 2 means both reports have been made.
          log::report_uncaught_task_exception(failure);
          ++reported;
        });
        int result = 0;
        {
          runtime::Runtime rt(2, 2);
          runtime::spawn(rt.executor(), panicking_task());
          runtime::spawn(rt.executor(), throwing_task());
          result = rt.block_on(healthy_task());
          for (int i = 0; i < 2000 && reported.load() < 2; ++i) {
            // At most 2000 sleeps of 5 ms, about 10 s, so a lost report fails the log checks below
            // and does not hang the test.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        log::shutdown();
        std::_Exit(result == 7 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(dir / "quorbelle.log");
  const auto first = text.find("[PANIC] task invariant broken at desktop/startup/fatal_errors_test.cc:");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR quorbelle_desktop: [PANIC] task invariant broken"), std::string::npos) << text;
  // Starting one past the first match makes any further hit a second report of the same panic.
  EXPECT_EQ(text.find("[PANIC] task invariant broken", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("[PANIC] task threw at ?"), std::string::npos) << text;
}

TEST(FatalErrors, APanicReachingTheMainThreadExits101) {
  testing::TempDir dir;
  // A log that cannot be installed gives 2 and a block_on that returns gives 0, so neither can
  // pass for the expected 101.
  EXPECT_EXIT(
      {
        log::LogConfig config;
        config.directory = dir.path();
        if (!log::install(std::move(config))) std::_Exit(2);
        install_fatal_error_handlers("quorbelle_desktop");
        runtime::Runtime rt(1, 1);
        // Rethrown on main by block_on and uncaught there. The noexcept frame keeps
        // the death test's own catch-all from seeing it, as main() would.
        [&rt]() noexcept { rt.block_on(panicking_task()); }();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_NE(read_file(dir / "quorbelle.log").find("[PANIC] task invariant broken at desktop/startup/"), std::string::npos);
}

}  // namespace
}  // namespace quorbelle::desktop
