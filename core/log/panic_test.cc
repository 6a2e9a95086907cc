/*
 * Checks where a fatal error is reported and what it ends: the process, or just one thread. Cases
 * that end a process run in a child, which is judged by its exit code and standard error, and
 * mostly also by the log file it leaves behind. Code 101 is the panic exit, while 2 and 3 are the
 * tests' own failure codes. The expected paths start at core/, since format_panic_line() cuts the
 * source root.
 */
#include "core/log/panic.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::log {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs inside the child, because a fork does not carry the writer thread over. It must be called
// on the child's main thread, as install_panic_handler() records the caller as such, and panic()
// exits or throws depending on that.
void install_file_logger(const std::filesystem::path& dir) {
  LogConfig config;
  config.directory = dir;
  if (!install(std::move(config))) std::_Exit(2);
  install_panic_handler();
}

TEST(PanicLine, Format) {
  boost::source_location here("/somewhere/desktop/main.cc", 12, "main", 7);
  EXPECT_EQ(format_panic_line("Failed to load identity: bad key", here),
            "[PANIC] Failed to load identity: bad key at /somewhere/desktop/main.cc:12:7");
  EXPECT_EQ(format_panic_line("", here), "[PANIC] ? at /somewhere/desktop/main.cc:12:7");
  EXPECT_EQ(format_panic_line("boom", boost::source_location()), "[PANIC] boom at ?");
}

TEST(PanicLine, CallSiteIsRelativeToTheSourceTree) {
  // The line number is taken from the captured location, so edits above do not break the test. The
  // closing colon in the prefix stops a longer number from matching.
  const boost::source_location here = BOOST_CURRENT_LOCATION;
  const std::string line = format_panic_line("x", here);
  const std::string expected_prefix = "[PANIC] x at core/log/panic_test.cc:" + std::to_string(here.line()) + ":";
  EXPECT_TRUE(line.starts_with(expected_prefix)) << line;
}

TEST(Panic, OnTheMainThreadLogsAndExits101) {
  testing::TempDir dir;
  // fatal() joins its message and the error text with ": " and panics. On the main thread that
  // writes and flushes the log line, repeats it on standard error and exits without unwinding.
  EXPECT_EXIT(
      {
        install_file_logger(dir.path());
        fatal("Failed to load identity", invalid_data("key file too short"));
      },
      // Standard error has it too: the process ends.
      ::testing::ExitedWithCode(101),
      "\\[PANIC\\] Failed to load identity: key file too short at core/log/panic_test.cc:");
  const std::string text = read_file(dir / "quorbelle.log");
  EXPECT_NE(text.find(" ERROR quorbelle_desktop: [PANIC] Failed to load identity: key file too short at "
                      "core/log/panic_test.cc:"),
            std::string::npos)
      << text;
}

TEST(Panic, OnAnotherThreadEndsOnlyThatThread) {
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        install_file_logger(dir.path());
        bool caught = false;
        std::thread worker([&] {
          // What the runtime's task wrapper does with whatever escapes a task.
          try {
            // This thread is not the recorded main thread, so panic() logs its line and throws
            // Panic instead of exiting.
            panic("worker gave up");
          } catch (...) {
            caught = true;
            // describe() recognises the Panic as already logged, so this call adds no second line.
            report_uncaught_task_exception(std::current_exception());
          }
        });
        worker.join();
        // A plain std::exception escaping a task is reported the same way.
        report_uncaught_task_exception(std::make_exception_ptr(std::runtime_error("task threw")));
        info("quorbelle_desktop", "still running");
        shutdown();
        std::_Exit(caught ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(dir / "quorbelle.log");
  // The panic logs its own line once; the report does not repeat it.
  const auto first = text.find("[PANIC] worker gave up at core/log/panic_test.cc:");
  EXPECT_NE(first, std::string::npos) << text;
  // Searching from one past the first match finds only a second copy of the line.
  EXPECT_EQ(text.find("[PANIC] worker gave up", first + 1), std::string::npos) << text;
  // A std::exception carries no source location, hence the "?".
  EXPECT_NE(text.find("[PANIC] task threw at ?"), std::string::npos) << text;
  EXPECT_NE(text.find("still running"), std::string::npos) << text;
}

TEST(Panic, UncaughtExceptionLogsAndExits101) {
  testing::TempDir dir;
  // An exception that leaves a std::thread function calls std::terminate, so on_terminate() logs
  // the line and exits with 101; join() never returns.
  EXPECT_EXIT(
      {
        install_file_logger(dir.path());
        std::thread([] { throw std::logic_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(101), "\\[PANIC\\] escaped at \\?");
  EXPECT_NE(read_file(dir / "quorbelle.log").find(" ERROR quorbelle_desktop: [PANIC] escaped at ?"),
            std::string::npos);
}

TEST(Panic, APanicEscapingAPlainThreadIsLoggedOnceAndSaidOnStderr) {
  testing::TempDir dir;
  // Here the Panic itself reaches on_terminate(). Its line is in the log already, so the handler
  // only adds the copy on standard error.
  EXPECT_EXIT(
      {
        install_file_logger(dir.path());
        std::thread([] { panic("plain thread gave up"); }).join();
      },
      ::testing::ExitedWithCode(101), "\\[PANIC\\] plain thread gave up at core/log/panic_test.cc:");
  const std::string text = read_file(dir / "quorbelle.log");
  const auto first = text.find("[PANIC] plain thread gave up at core/log/panic_test.cc:");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("[PANIC] plain thread gave up", first + 1), std::string::npos) << text;
}

TEST(Panic, AnExitAfterTheReasonWasSaidLogsItsLineOnly) {
  testing::TempDir dir;
  // exit_logged() does not look at which thread calls it: it ends the process straight from the
  // worker, where panic() would have thrown.
  EXPECT_EXIT(
      {
        install_file_logger(dir.path());
        std::thread([] { exit_logged("Failed to open storage: damaged"); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_NE(read_file(dir / "quorbelle.log")
                .find(" ERROR quorbelle_desktop: [PANIC] Failed to open storage: damaged at "),
            std::string::npos);
}

TEST(Panic, WithoutALogTheLineGoesToStderr) {
  // No logger is installed, so emit() falls back to standard error. The handler is not installed
  // either: the main thread's id was already recorded during static initialisation, so panic()
  // still exits.
  EXPECT_EXIT(panic("too early"), ::testing::ExitedWithCode(101),
              "\\[PANIC\\] too early at core/log/panic_test.cc:");
}

}  // namespace
}  // namespace quorbelle::log
