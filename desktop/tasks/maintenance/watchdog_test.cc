#include "desktop/tasks/maintenance/watchdog.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

extern char** environ;

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

constexpr std::string_view kWatchdogLine =
    "[WATCHDOG] event loop de red congelado >90s sin progreso \u2014 reiniciando proceso para auto-rescatar la app";

// A monotonic and a wall clock that move only when told; each sleep moves both
// by its length. `wall_jumps` are added to the wall clock before the given check.
class ScriptedClock final : public WatchClock {
 public:
  explicit ScriptedClock(std::size_t sleeps, std::uint64_t start = 5'000'000) : left_(sleeps), now_(start) {}
  std::uint64_t now_ms() override { return now_; }
  bool sleep_for(std::chrono::milliseconds duration) override {
    if (left_ == 0) return false;
    --left_;
    ++sleeps_;
    now_ += static_cast<std::uint64_t>(duration.count());
    wall_ += static_cast<std::uint64_t>(duration.count());
    if (sleeps_ == jump_at_) wall_ += jump_ms_;
    if (after_sleep) after_sleep(now_);
    return true;
  }
  // What the watched loop does meanwhile, given the monotonic time.
  std::function<void(std::uint64_t)> after_sleep;
  void jump_wall_at(std::size_t sleep, std::uint64_t ms) {
    jump_at_ = sleep;
    jump_ms_ = ms;
  }
  std::uint64_t wall() const { return wall_; }
  std::size_t sleeps() const { return sleeps_; }

 private:
  std::size_t left_;
  std::size_t sleeps_ = 0;
  std::uint64_t now_;
  std::uint64_t wall_ = 1'765'000'000'000;
  std::size_t jump_at_ = 0;
  std::uint64_t jump_ms_ = 0;
};

TEST(Watchdog, StallIsNowMinusTheStampAndNeverNegative) {
  EXPECT_EQ(stall_ms(1000, 91'000), 90'000u);
  EXPECT_EQ(stall_ms(1000, 1000), 0u);
  EXPECT_EQ(stall_ms(5000, 1000), 0u);  // a stamp ahead of the check
}

TEST(Watchdog, OnlyAStallOfMoreThan90sIsOne) {
  struct Case {
    std::uint64_t stamp_behind_ms;
    bool stalled;
  };
  for (const Case c : {Case{90'000, false}, Case{90'001, true}, Case{0, false}}) {
    SCOPED_TRACE(c.stamp_behind_ms);
    ScriptedClock clock(1);
    // After the one 15 s sleep the clock reads 5,015,000.
    std::atomic<std::uint64_t> stamp(5'015'000 - c.stamp_behind_ms);
    auto found = wait_for_stall(stamp, clock);
    EXPECT_EQ(found.has_value(), c.stalled);
    if (found) {
      EXPECT_EQ(*found, c.stamp_behind_ms);
    }
  }
}

// A frozen stamp is found at the first check past 90 s: the seventh, at 105 s.
TEST(Watchdog, AFrozenLoopIsFoundAtTheFirstCheckPast90s) {
  ScriptedClock clock(20);
  std::atomic<std::uint64_t> stamp(clock.now_ms());
  auto found = wait_for_stall(stamp, clock);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 105'000u);
  EXPECT_EQ(clock.sleeps(), 7u);
}

// The wall clock set forward by 120 s between two passes of a working loop is
// no stall: only the monotonic stamp counts.
TEST(Watchdog, AWallClockJumpIsNoStall) {
  ScriptedClock clock(12);
  clock.jump_wall_at(3, 120'000);
  std::atomic<std::uint64_t> stamp(clock.now_ms());
  // The loop completed its last pass 10 s before each check.
  clock.after_sleep = [&](std::uint64_t now) { stamp.store(now - 10'000); };
  EXPECT_FALSE(wait_for_stall(stamp, clock));
  EXPECT_EQ(clock.sleeps(), 12u);
  EXPECT_EQ(clock.wall() - 1'765'000'000'000, 120'000u + 12 * 15'000u);
}

TEST(Keepalive, WarnsAt20_25And30ThenOnceOnResumingAndCountsAgain) {
  KeepaliveCounter counter(100);
  std::vector<std::string> lines;
  auto check = [&](std::uint64_t stamp) {
    if (auto line = counter.check(stamp)) lines.push_back(*line);
  };
  for (int i = 0; i < 6; ++i) check(100);  // parked 5 .. 30
  check(200);                              // the loop works again
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[KEEPALIVE] loop de red sin despachar 20s pese a keepalive encolado",
                       "[KEEPALIVE] loop de red sin despachar 25s pese a keepalive encolado",
                       "[KEEPALIVE] loop de red sin despachar 30s pese a keepalive encolado",
                       "[KEEPALIVE] loop de red volvi\u00f3 a despachar tras 30s aparcado",
                   }));
  EXPECT_EQ(counter.parked_secs(), 0u);
  lines.clear();
  for (int i = 0; i < 3; ++i) check(200);  // 15 s parked: no line
  check(300);
  for (std::uint64_t s = 400; s < 440; ++s) check(s);  // progress at every check
  EXPECT_TRUE(lines.empty());
}

// The thread's loop: one keepalive offered per 5 s, never blocking on a full
// channel, and the warning logged.
TEST(Keepalive, OffersOneCommandPerCheckWithoutWaiting) {
  (void)LogCapture::instance().take();
  auto [tx, rx] = runtime::channel<state::NetworkCommand>(2);
  ScriptedClock clock(5);
  auto stamp = std::make_shared<std::atomic<std::uint64_t>>(7);
  run_keepalive(stamp, tx, clock);  // returns after five checks; the channel filled after two
  EXPECT_EQ(clock.sleeps(), 5u);
  int keepalives = 0;
  while (auto command = rx.try_recv()) {
    keepalives += std::holds_alternative<state::NetworkCommand::Keepalive>(command->kind) ? 1 : 0;
  }
  EXPECT_EQ(keepalives, 2);
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[KEEPALIVE] loop de red sin despachar 20s pese a keepalive encolado"), 1);
  EXPECT_EQ(count_containing(lines, "[KEEPALIVE] loop de red sin despachar 25s pese a keepalive encolado"), 1);
}

// ---- the restart, on a small program that links the watchdog

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the probe and answers its exit code (-1 when it did not exit normally).
int run_probe(const std::vector<std::string>& args) {
  std::vector<std::string> all = {QB_WATCHDOG_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, QB_WATCHDOG_PROBE, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WatchdogRestart, StartsTheSameProgramWithTheSameArgumentsAndExitsZeroAfterLogging) {
  quorbelle::testing::TempDir dir;
  const std::vector<std::string> args = {"--data-dir", dir.path().string(), "--extra", "a b"};
  EXPECT_EQ(run_probe(args), 0);
  const std::string log = read_file(dir / "quorbelle.log");
  EXPECT_NE(log.find(kWatchdogLine), std::string::npos);
  // Everything logged before the error line is in the file too.
  EXPECT_NE(log.find("probe line 999"), std::string::npos);
  ASSERT_TRUE(wait_for_file(dir / "restarted", 20s));
  std::istringstream restarted(read_file(dir / "restarted"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(restarted, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2 + args.size());
  // No descriptor of the old process reaches the new one, which leads a session
  // of its own.
  EXPECT_EQ(lines[0], "fds 0");
  EXPECT_EQ(lines[1], "sid own");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), args);
}

TEST(WatchdogRestart, ANewInstanceThatCannotStartEndsTheProcessWithAFailureCode) {
  quorbelle::testing::TempDir dir;
  const std::string missing = (dir / "no-such-program").string();
  EXPECT_EQ(run_probe({"--data-dir", dir.path().string(), "--exe", missing}), kRestartFailedExitCode);
  const std::string log = read_file(dir / "quorbelle.log");
  EXPECT_NE(log.find(kWatchdogLine), std::string::npos);
  EXPECT_NE(log.find("[WATCHDOG] no se pudo iniciar la nueva instancia"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "restarted"));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
