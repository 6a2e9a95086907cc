/*
 * Drives the watchdog and the chunk request with a manual clock and a polled loop, so minutes of
 * waiting pass without real time. The warning text is first checked as a plain function; then the
 * coroutine runs against the process-wide tick and phase, with the captured log as its output. The
 * chunk tests use a fake swarm whose peers answer late or fail.
 */
#include "desktop/transfer/media_watchdog.h"

#include <gtest/gtest.h>

#include "core/runtime/local_loop.h"
#include "core/testing/log_capture.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/transfer/chunk_request.h"
#include "desktop/transfer/testing/fake_swarm.h"

namespace quorbelle::desktop::transfer {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

TEST(MediaWatchdog, WarnsOnlyAfterMoreThanThirtySecondsWithThePhaseName) {
  EXPECT_EQ(watchdog_warning(0, 999'999, 4), std::nullopt);  // no tick yet
  EXPECT_EQ(watchdog_warning(1'000'000, 1'030'000, 4), std::nullopt);
  // One millisecond over the limit is enough: 30,001 ms is 30.001 s, printed with one decimal as
  // 30.0.
  EXPECT_EQ(watchdog_warning(1'000'000, 1'030'001, 4),
            "[MEDIA-WATCHDOG] scheduler sin tick desde hace 30.0s \u2014 fase actual: transfer");
  EXPECT_EQ(watchdog_warning(2'000'000, 1'000'000, 4), std::nullopt);  // the clock went back
  const std::pair<std::uint8_t, std::string_view> names[] = {
      {0, "boot"}, {1, "drain"}, {2, "fill"}, {3, "init"}, {4, "transfer"}, {5, "completion"}, {6, "sleep"},
      {7, "boot"}, {255, "boot"}};
  for (const auto& [code, name] : names) EXPECT_EQ(scheduler_phase_name(code), name);
  EXPECT_EQ(watchdog_warning(1, 90'001, 0), "[MEDIA-WATCHDOG] scheduler sin tick desde hace 90.0s \u2014 fase actual: boot");
}

// A stall is told once at warning level, however long it lasts; a stall after a
// later tick is told again; a scheduler waiting for work (no tick) is no stall.
TEST(MediaWatchdog, EachStallIsToldOnceAndWaitingForWorkIsNone) {
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  std::uint64_t wall = 1'000'000;
  scheduler_last_tick_ms().store(wall);
  set_scheduler_phase(SchedulerPhase::kCompletion);
  // The capture is one shared instance, so lines left from earlier work are taken out before
  // counting.
  LogCapture::instance().take();
  loop.spawn(run_media_watchdog(clock, [&] { return wall; }));
  int warnings = 0;
  auto checks = [&](int n) {
    for (int check = 0; check < n; ++check) {
      // The first poll lets the coroutine reach its sleep before the clock moves. The wall time is
      // raised before the clock advances because the watchdog reads it as soon as it wakes.
      loop.poll();
      wall += 15'000;
      clock.advance(15s);
      loop.poll();
      for (const std::string& line : LogCapture::instance().take()) {
        if (line.find("fase actual: completion") != std::string::npos && line.find("WARN") != std::string::npos) {
          ++warnings;
        }
      }
    }
  };
  checks(2);  // 30 s: not yet a stall
  EXPECT_EQ(warnings, 0);
  // The third check sees 45,000 ms and warns; the five after it find the same tick and log at
  // debug level, which the WARN filter leaves out.
  checks(6);  // two minutes in all
  EXPECT_EQ(warnings, 1);
  // Checks at 15,000 and 30,000 ms stay silent; the one at 45,000 ms warns because the tick
  // differs from the one already told.
  scheduler_last_tick_ms().store(wall);  // a tick, then another stall
  checks(3);
  EXPECT_EQ(warnings, 2);
  scheduler_last_tick_ms().store(0);  // waiting for work
  checks(8);
  EXPECT_EQ(warnings, 2);
}

TEST(ChunkRequest, AnAnswerAfterSixtySecondsIsLostAndReportedAsTimedOut) {
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  testing::FakeSwarm swarm(clock);
  testing::FakePeer slow;
  slow.file = testing::pattern_bytes(100);
  // One second more than the limit, so the answer is still on its way when the clock reaches 60 s.
  slow.latency = 61s;
  const PeerId peer = swarm.add_peer(slow);
  auto out = state::testing::start(
      loop, request_chunk_with_timeout(swarm, clock, peer, std::string(64, 'a'), 0, 100, 3, 7));
  loop.poll();
  clock.advance(59s);
  loop.poll();
  EXPECT_FALSE(out->has_value());
  clock.advance(1s);
  loop.poll();
  ASSERT_TRUE(out->has_value());
  EXPECT_TRUE(std::holds_alternative<ChunkTimedOut>((*out)->outcome));
  // The last two arguments come back with the outcome, which ties a late result to the request it
  // belongs to.
  EXPECT_EQ((*out)->position, 3u);
  EXPECT_EQ((*out)->chunk, 7u);

  testing::FakePeer failing;
  failing.chunk_error = "outbound failure: ConnectionClosed";
  const PeerId other = swarm.add_peer(failing);
  auto err = state::testing::start(loop, request_chunk_with_timeout(swarm, clock, other, std::string(64, 'a'), 0, 100, 0, 0));
  loop.poll();
  clock.advance(1s);
  loop.poll();
  ASSERT_TRUE(err->has_value());
  // A failure before the limit arrives as its text, a different alternative of the outcome from
  // the timeout.
  EXPECT_EQ(std::get<std::string>((*err)->outcome), "outbound failure: ConnectionClosed");
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
