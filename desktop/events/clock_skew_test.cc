#include "desktop/events/clock_skew.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using crypto::PeerId;

constexpr std::int64_t kNow = 1'765'000'000;
constexpr std::int64_t kHour = 3600;

// Most of the peers heard from lately decide; one, or a tie, does not.
TEST(ClockSkewWatch, MostPeersOverTheToleranceInOneDirectionTellWhichWayOursIsOff) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> offsets;  // each peer's stamp less our clock
    ClockVerdict expected;
  };
  const Case cases[] = {
      {"two peers 2 h ahead: ours is behind", {2 * kHour, 2 * kHour + 5}, {ClockState::kBehind, 2 * kHour + 5}},
      {"three peers 2 h behind: ours is ahead", {-2 * kHour, -2 * kHour - 3, -2 * kHour + 1},
       {ClockState::kAhead, 2 * kHour}},
      {"a lone peer proves nothing", {2 * kHour}, {}},
      {"one off and one right: no majority", {2 * kHour, 4}, {}},
      {"one ahead, one behind, one right", {2 * kHour, -2 * kHour, 0}, {}},
      {"two of three ahead", {3 * kHour, 3 * kHour, 0}, {ClockState::kBehind, 3 * kHour}},
      {"within the tolerance", {kHour, kHour, -kHour}, {}},
  };
  for (const Case& c : cases) {
    ClockSkewWatch watch{std::chrono::seconds(kHour)};
    const runtime::TimePoint at{};
    for (std::int64_t offset : c.offsets) (void)watch.observe(PeerId::random(), kNow + offset, kNow, at);
    EXPECT_EQ(watch.verdict(), c.expected) << c.what;
  }
}

TEST(ClockSkewWatch, AChangeOfVerdictIsToldOnceAndStalePeersStopCounting) {
  ClockSkewWatch watch{std::chrono::seconds(kHour)};
  const PeerId a = PeerId::random(), b = PeerId::random(), c = PeerId::random();
  runtime::TimePoint at{};
  EXPECT_FALSE(watch.observe(a, kNow + 2 * kHour, kNow, at));
  auto told = watch.observe(b, kNow + 2 * kHour, kNow, at);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->state, ClockState::kBehind);
  // Further stamps of the same state tell nothing new.
  EXPECT_FALSE(watch.observe(a, kNow + 2 * kHour + 60, kNow + 60, at + 60s));
  EXPECT_FALSE(watch.observe(c, kNow + 2 * kHour, kNow, at + 60s));
  // Half an hour later only a peer whose clock agrees has been heard: it alone
  // is not enough for a verdict, and the stale ones no longer count.
  at += 31min + 60s;
  auto back = watch.observe(c, kNow, kNow, at);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ClockVerdict{});
}

TEST(ClockSkewWatch, AnyStampAndAnyNumberOfPeersAreTakenWithinBounds) {
  ClockSkewWatch watch{std::chrono::seconds(kHour)};
  const runtime::TimePoint at{};
  for (std::int64_t stamp : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}) {
    (void)watch.observe(PeerId::random(), stamp, -5, at);
  }
  EXPECT_EQ(watch.verdict().state, ClockState::kBehind);
  for (int i = 0; i < 3; ++i) (void)watch.observe(PeerId::random(), std::numeric_limits<std::int64_t>::min(), 5, at);
  EXPECT_EQ(watch.verdict().state, ClockState::kAhead);
  EXPECT_EQ(watch.verdict().off_by, std::numeric_limits<std::int64_t>::max());
  // Many more peers than it keeps, all right: the verdict follows them.
  for (std::size_t i = 0; i < 2 * ClockSkewWatch::kMaxPeers; ++i) (void)watch.observe(PeerId::random(), kNow, kNow, at);
  EXPECT_EQ(watch.verdict(), ClockVerdict{});
}

TEST(ClockNotice, SaysWhichWayAndWhatItCausesInSpanish) {
  EXPECT_EQ(clock_notice_text({}), "");
  const std::string ahead = clock_notice_text({ClockState::kAhead, 2 * kHour});
  EXPECT_NE(ahead.find("va unas 2 h por delante"), std::string::npos) << ahead;
  EXPECT_NE(ahead.find("descartan tus mensajes"), std::string::npos) << ahead;
  const std::string behind = clock_notice_text({ClockState::kBehind, 75 * 60});
  EXPECT_NE(behind.find("va unos 75 min por detrás"), std::string::npos) << behind;
  EXPECT_NE(behind.find("se descartan los mensajes que te envían"), std::string::npos) << behind;
}

}  // namespace
}  // namespace quorbelle::events
