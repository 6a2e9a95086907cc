#include "desktop/network/history_catch_up.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;
using Kind = HistoryCatchUp::Kind;
using TakenPage = state::NetworkCommand::HistoryPageTaken;

constexpr std::int64_t kCatchUpWall = 1'700'000'000;

TimePoint moment(Duration since) { return TimePoint{} + 1h + since; }

// Two peers in id order, so that the member every node picks first is known.
std::pair<PeerId, PeerId> two_peers() {
  PeerId a = PeerId::random();
  PeerId b = PeerId::random();
  if (b.to_bytes() < a.to_bytes()) std::swap(a, b);
  return {a, b};
}

TakenPage page(const PeerId& peer, std::uint64_t after, std::size_t rows, std::int64_t last_ts,
               bool truncated, std::uint64_t total = 0, std::int64_t held = 0) {
  TakenPage p{.peer = peer, .group_id = "g", .after_ts = after};
  p.rows = rows;
  p.last_ts = last_ts;
  p.last_id = "id-" + std::to_string(last_ts) + "-" + std::to_string(rows);
  p.all_in_first_second = rows > 0 && last_ts <= static_cast<std::int64_t>(after) + 1;
  p.stored = rows;
  p.truncated = truncated;
  p.total_messages = total;
  p.held = held;
  return p;
}

// What a request's answer does: the admission, then the page stored.
void answer(HistoryCatchUp& c, const HistoryCatchUp::Request& r, const TakenPage& p, TimePoint now) {
  const auto admission = c.answer(r.peer, r.group_id, r.after_ts, now);
  ASSERT_TRUE(admission.take);
  c.page_taken(p, kCatchUpWall, now);
}

TEST(HistoryCatchUpTest, AGapIsFetchedFromOneMemberPagedToItsEndAndThenClosed) {
  auto [a, b] = two_peers();
  HistoryCatchUp c;
  c.load({store::GapState{"g", 1000, 0}});
  c.peer_shares(b, "g", kCatchUpWall, moment(0s));
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  ASSERT_EQ(due.size(), 1u);  // one member; the probes wait for the gap
  EXPECT_EQ(due[0].peer, a);
  EXPECT_EQ(due[0].after_ts, 1000u);
  EXPECT_EQ(due[0].kind, Kind::kGap);
  EXPECT_TRUE(c.take_due(moment(1s)).empty());  // one request per peer in flight, no second member

  // A full page: the next starts a second before its last, after the pause.
  const auto admission = c.answer(a, "g", 1000, moment(1s));
  EXPECT_EQ(admission.kind, Kind::kGap);
  EXPECT_EQ(admission.transfer_from, 1000u);
  c.page_taken(page(a, 1000, 2000, 1500, true), kCatchUpWall, moment(1s));
  EXPECT_TRUE(c.take_due(moment(1s)).empty());
  EXPECT_EQ(c.next_due(moment(1s)), moment(1s) + HistoryCatchUp::kNextPagePause);
  due = c.take_due(moment(2s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].after_ts, 1499u);

  // A short last page closes the gap; the members' probes follow, trimmed to
  // what came since (the one that filled the gap is not probed again).
  answer(c, due[0], page(a, 1499, 10, 1600, false, 2010, 2010), moment(2s));
  EXPECT_FALSE(c.gap_from("g"));
  EXPECT_EQ(c.whole_groups(), std::vector<std::string>{"g"});
  due = c.take_due(moment(3s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].peer, b);
  EXPECT_EQ(due[0].kind, Kind::kProbe);
  EXPECT_EQ(due[0].after_ts, static_cast<std::uint64_t>(kCatchUpWall - HistoryCatchUp::kAfterCloseSeconds));
  answer(c, due[0], page(b, due[0].after_ts, 0, 0, false, 2010, 2010), moment(3s));
  EXPECT_FALSE(c.busy("g"));
  EXPECT_FALSE(c.next_due(moment(3s)));
}

struct ShortCase {
  const char* name;
  // What the first member's answer did.
  bool failed;         // the request failed (no answer)
  bool refused;        // an empty page marked cut (over its rate)
  std::size_t beyond;  // rows past the rows asked
  bool stuck;          // no answer at all
};

class FallingShort : public ::testing::TestWithParam<ShortCase> {};

// However the first member falls short, the second is asked from the gap's
// start again, and the first is asked again only once every member fell short.
TEST_P(FallingShort, TheNextMemberIsAskedFromTheGapsStart) {
  const ShortCase& k = GetParam();
  auto [a, b] = two_peers();
  HistoryCatchUp c;
  c.load({store::GapState{"g", 1000, 0}});
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  c.peer_shares(b, "g", kCatchUpWall, moment(0s));
  auto first = c.take_due(moment(0s));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].peer, a);
  // A first good page moves the transfer on: the next member still starts at 1000.
  answer(c, first[0], page(a, 1000, 2000, 1500, true), moment(0s));
  auto second = c.take_due(moment(1s));
  ASSERT_EQ(second.size(), 1u);
  TimePoint now = moment(1s);
  if (k.failed) {
    c.request_failed(a, "g", now);
  } else if (k.refused) {
    answer(c, second[0], page(a, second[0].after_ts, 0, 0, true), now);
  } else if (k.beyond > 0) {
    TakenPage p = page(a, second[0].after_ts, 2000, 1800, true);
    p.beyond_asked = k.beyond;
    answer(c, second[0], p, now);
  } else if (k.stuck) {
    now = moment(1s) + HistoryCatchUp::kStuckAfter;
  }
  auto next = c.take_due(now);
  ASSERT_EQ(next.size(), 1u) << k.name;
  EXPECT_EQ(next[0].peer, b) << k.name;
  EXPECT_EQ(next[0].after_ts, 1000u) << k.name;
  EXPECT_EQ(next[0].kind, Kind::kGap) << k.name;
  // The second falls short too: both are asked again, later, never dropped.
  c.request_failed(b, "g", now);
  EXPECT_TRUE(c.take_due(now).empty()) << k.name;
  EXPECT_EQ(c.gap_from("g"), 1000) << k.name;
  auto again = c.take_due(now + HistoryCatchUp::kFirstRetry);
  ASSERT_EQ(again.size(), 1u) << k.name;
  EXPECT_EQ(again[0].peer, a) << k.name;
  EXPECT_EQ(again[0].after_ts, 1000u) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Ways, FallingShort,
                         ::testing::Values(ShortCase{"failed", true, false, 0, false},
                                           ShortCase{"refused", false, true, 0, false},
                                           ShortCase{"over the rows asked", false, false, 5, false},
                                           ShortCase{"no answer", false, false, 0, true}),
                         [](const auto& param_info) {
                           std::string n = param_info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(HistoryCatchUpTest, AMemberThatLeavesHandsTheGapToAnother) {
  auto [a, b] = two_peers();
  HistoryCatchUp c;
  c.load({store::GapState{"g", 10, 0}});
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  c.peer_shares(b, "g", kCatchUpWall, moment(0s));
  ASSERT_EQ(c.take_due(moment(0s)).at(0).peer, a);
  c.peer_gone(a, kCatchUpWall);
  auto due = c.take_due(moment(0s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].peer, b);
  EXPECT_EQ(due[0].after_ts, 10u);
}

// A nerve offered the open gaps fills them as a member would; a group this node
// does not follow is not asked for.
TEST(HistoryCatchUpTest, APeerServingTheOpenGapsFillsThemAndNothingElse) {
  auto [nerve, other] = two_peers();
  HistoryCatchUp c;
  c.load({store::GapState{"g", 10, 0}, store::GapState{"h", std::nullopt, 500}});
  EXPECT_EQ(c.open_gaps(), std::vector<std::string>{"g"});
  c.peer_serves(nerve, {"g", "not-followed"}, kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].peer, nerve);
  EXPECT_EQ(due[0].group_id, "g");
  EXPECT_EQ(due[0].kind, Kind::kGap);
  EXPECT_EQ(due[0].after_ts, 10u);
  EXPECT_FALSE(c.busy("not-followed"));
  answer(c, due[0], page(nerve, 10, 3, 20, false), moment(1s));
  EXPECT_TRUE(c.open_gaps().empty());
}

TEST(HistoryCatchUpTest, AnEarlierGapRestartsTheTransferFromItsStart) {
  auto [a, b] = two_peers();
  (void)b;
  HistoryCatchUp c;
  c.gap_opened("g", 5000);
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  ASSERT_EQ(due.at(0).after_ts, 5000u);
  c.gap_opened("g", 100);  // a rejoin while the first is under way
  (void)c.answer(a, "g", 5000, moment(0s));
  c.page_taken(page(a, 5000, 3, 5001, false), kCatchUpWall, moment(0s));
  EXPECT_EQ(c.gap_from("g"), 100);  // not closed by the later transfer
  due = c.take_due(moment(1s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].after_ts, 100u);
}

TEST(HistoryCatchUpTest, APeerThatHoldsMoreIsAskedForTheWholeHistoryOncePerExcess) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  c.load({store::GapState{"g", std::nullopt, kCatchUpWall - 60}});
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, Kind::kProbe);
  EXPECT_EQ(due[0].after_ts, static_cast<std::uint64_t>(kCatchUpWall - HistoryCatchUp::kLookbackSeconds));
  answer(c, due[0], page(a, due[0].after_ts, 3, kCatchUpWall, false, 900, 700), moment(0s));
  due = c.take_due(moment(1s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, Kind::kFull);
  EXPECT_EQ(due[0].after_ts, 0u);
  // The pass ends with the peer still 5 ahead (deleted here, say): not asked again.
  answer(c, due[0], page(a, 0, 10, 50, false, 900, 895), moment(1s));
  c.probe_again(a, kCatchUpWall, moment(2s));
  due = c.take_due(moment(2s));
  ASSERT_EQ(due.size(), 1u);
  answer(c, due[0], page(a, due[0].after_ts, 0, 0, false, 900, 895), moment(2s));
  EXPECT_TRUE(c.take_due(moment(2s) + 2h).empty());
}

TEST(HistoryCatchUpTest, ATransferEndsPastWhatThePeersCountAllows) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  c.load({store::GapState{"g", std::nullopt, kCatchUpWall}});
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  TimePoint now = moment(0s);
  std::uint64_t after = due.at(0).after_ts;
  std::size_t requests = 1;
  // A peer counting 10 messages that sends full pages without end.
  for (int i = 0; i < 10; ++i) {
    answer(c, due[0], page(a, after, 2000, static_cast<std::int64_t>(after) + 10, true, 10, 0), now);
    now += 1s;
    due = c.take_due(now);
    if (due.empty()) break;
    ++requests;
    after = due[0].after_ts;
  }
  EXPECT_EQ(requests, 3u);  // 2000 + 2000 rows pass 10 + the margin: the transfer ended
  EXPECT_FALSE(c.busy("g"));
}

TEST(HistoryCatchUpTest, ASecondThatFillsAPageIsAskedOnceMoreAndGivenUpWhenNothingMoves) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  c.gap_opened("g", 99);
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  ASSERT_EQ(due.at(0).after_ts, 99u);
  // TakenPage 1: all in second 100; page 2 (the peer went on inside it): more of it;
  // page 3 the same as page 2 (a peer that does not go on): the second is left.
  TakenPage p1 = page(a, 99, 2000, 100, true);
  p1.last_id = "first";
  answer(c, due[0], p1, moment(0s));
  due = c.take_due(moment(1s));
  ASSERT_EQ(due.at(0).after_ts, 99u);
  TakenPage p2 = page(a, 99, 2000, 100, true);
  p2.last_id = "second";
  answer(c, due[0], p2, moment(1s));
  due = c.take_due(moment(2s));
  ASSERT_EQ(due.at(0).after_ts, 99u);
  answer(c, due[0], p2, moment(2s));
  due = c.take_due(moment(3s));
  ASSERT_EQ(due.at(0).after_ts, 100u);
}

TEST(HistoryCatchUpTest, TheRestOfASecondThatThePeerDidNotCutMovesPastIt) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  c.gap_opened("g", 99);
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  answer(c, due.at(0), page(a, 99, 2000, 100, true), moment(0s));
  due = c.take_due(moment(1s));
  ASSERT_EQ(due.at(0).after_ts, 99u);
  // The second's last 500, not cut: the next page starts after that second.
  answer(c, due[0], page(a, 99, 500, 100, false), moment(1s));
  due = c.take_due(moment(2s));
  ASSERT_EQ(due.at(0).after_ts, 100u);
}

TEST(HistoryCatchUpTest, EachPeerIsHeldToItsMinuteAndTheNodeToItsRequestsInFlight) {
  HistoryCatchUp c;
  std::vector<PeerId> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(PeerId::random());
  // 20 groups with a gap, every peer in each: at most kInFlight requests at once.
  for (int g = 0; g < 20; ++g) {
    const std::string id = "g" + std::to_string(g);
    c.gap_opened(id, 1);
    for (const PeerId& p : peers) c.peer_shares(p, id, kCatchUpWall, moment(0s));
  }
  auto due = c.take_due(moment(0s));
  EXPECT_EQ(due.size(), HistoryCatchUp::kInFlight);
  std::unordered_set<PeerId> asked;
  for (const auto& r : due) EXPECT_TRUE(asked.insert(r.peer).second);  // one per peer

  // One peer, many short pages of many groups: 60 requests a minute at most.
  HistoryCatchUp one;
  const PeerId p = PeerId::random();
  for (int g = 0; g < 100; ++g) {
    const std::string id = "h" + std::to_string(g);
    one.gap_opened(id, 1);
    one.peer_shares(p, id, kCatchUpWall, moment(0s));
  }
  std::size_t sent = 0;
  TimePoint now = moment(0s);
  std::size_t in_ten_seconds = 0;
  for (int i = 0; i < 600; ++i) {
    auto batch = one.take_due(now);
    for (const auto& r : batch) {
      ++sent;
      if (now < moment(10s)) ++in_ten_seconds;
      (void)one.answer(r.peer, r.group_id, r.after_ts, now);
      TakenPage done = page(r.peer, r.after_ts, 0, 0, false);
      done.group_id = r.group_id;
      one.page_taken(done, kCatchUpWall, now);
    }
    now += 100ms;
    if (now >= moment(59s)) break;
  }
  EXPECT_EQ(in_ten_seconds, HistoryCatchUp::kRequestsPerPeerBurst);
  EXPECT_EQ(sent, HistoryCatchUp::kRequestsPerPeerMinute);
}

TEST(HistoryCatchUpTest, AnAnswerForAGroupNotJoinedEndsItsTransfer) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  const auto admission = c.answer(a, "other", 0, moment(0s));
  EXPECT_TRUE(admission.take);
  EXPECT_EQ(admission.kind, Kind::kAsked);
  TakenPage p = page(a, 0, 2000, 10, true);
  p.group_id = "other";
  p.not_joined = true;
  c.page_taken(p, kCatchUpWall, moment(0s));
  EXPECT_EQ(c.transfers(), 0u);
  EXPECT_TRUE(c.take_due(moment(1s)).empty());
}

TEST(HistoryCatchUpTest, ALeftGroupIsAskedNoMore) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  c.gap_opened("g", 5);
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  ASSERT_EQ(c.take_due(moment(0s)).size(), 1u);
  c.group_left("g");
  EXPECT_FALSE(c.busy("g"));
  EXPECT_TRUE(c.take_due(moment(1s)).empty());
  // Joined again: the member counts again.
  c.gap_opened("g", 5);
  c.peer_shares(a, "g", kCatchUpWall, moment(2s));
  EXPECT_EQ(c.take_due(moment(2s)).size(), 1u);
}

TEST(HistoryCatchUpTest, APeerBackAfterClosingIsProbedFromWhenItWasLastSeen) {
  const PeerId a = PeerId::random();
  HistoryCatchUp c;
  c.load({store::GapState{"g", std::nullopt, kCatchUpWall}});
  c.peer_shares(a, "g", kCatchUpWall, moment(0s));
  auto due = c.take_due(moment(0s));
  answer(c, due.at(0), page(a, due[0].after_ts, 0, 0, false), moment(0s));
  c.peer_gone(a, kCatchUpWall + 100);
  c.peer_shares(a, "g", kCatchUpWall + 4000, moment(1h));
  due = c.take_due(moment(1h));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].after_ts,
            static_cast<std::uint64_t>(kCatchUpWall + 100 - HistoryCatchUp::kLookbackSeconds));
}

TEST(SecondCursorsTest, ACursorIsFoundForItsRequesterStartAndTimeOnly) {
  SecondCursors cursors;
  const PeerId a = PeerId::random();
  const PeerId b = PeerId::random();
  cursors.set(a, "g", 99, "x", moment(0s));
  EXPECT_EQ(cursors.find(a, "g", 99, moment(1s)), std::optional<std::string>("x"));
  EXPECT_FALSE(cursors.find(b, "g", 99, moment(1s)));
  EXPECT_FALSE(cursors.find(a, "g", 98, moment(1s)));
  EXPECT_FALSE(cursors.find(a, "g", 99, moment(0s) + SecondCursors::kKeptFor + 1s));
  cursors.clear(a, "g", 99);
  EXPECT_FALSE(cursors.find(a, "g", 99, moment(1s)));
  for (std::size_t i = 0; i < SecondCursors::kKept + 10; ++i) cursors.set(a, "g", i, "y", moment(0s));
  EXPECT_LE(cursors.size(), SecondCursors::kKept);
}

}  // namespace
}  // namespace quorbelle::network
