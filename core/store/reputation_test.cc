/*
 * Tests reputation in three layers: the stored rows through store().reputation(), the bare formula
 * with plain numbers, and compute_peer_reputation on rows planted with SQL. The last layer passes
 * a fixed time, so tenure and recovery come out the same on every run. Expected scores are written
 * as sums of terms or traced in the notes beside them, so a changed weight shows which term moved.
 */
#include "core/store/reputation.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::UnorderedElementsAre;
using ReputationTest = testing::StoreTest;

// The row is keyed by group and peer together: the second call for g1 leaves the edited values
// alone, while g2 gets a fresh row at 0.5.
TEST_F(ReputationTest, EnsureCreatesOneRowAtHalfAndKeepsIt) {
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerA"));
  exec("UPDATE reputation SET first_seen = 7, score = 0.9");
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerA"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reputation WHERE first_seen = 7 AND score = 0.9"), 1);
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g2", "peerA"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reputation WHERE group_id = 'g2' AND score = 0.5"), 1);
}

TEST_F(ReputationTest, CountersOfANewRowAreZeroWithCreationTimes) {
  // Before the row exists the read succeeds and holds nothing; only the text planted at the end
  // turns it into an error.
  EXPECT_FALSE(store().reputation().get_reputation_counters("g1", "peerA")->has_value());
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerA"));
  auto counters = store().reputation().get_reputation_counters("g1", "peerA");
  ASSERT_TRUE(counters);
  ASSERT_TRUE(counters->has_value());
  const ReputationCounters& c = **counters;
  EXPECT_EQ(c.media_sent + c.media_reported + c.reports_validated + c.reports_unfounded, 0);
  EXPECT_GT(c.first_seen, 1'700'000'000);
  EXPECT_EQ(c.first_seen, c.last_active);

  exec("UPDATE reputation SET media_sent = 'lots'");
  EXPECT_FALSE(store().reputation().get_reputation_counters("g1", "peerA"));
}

// An update never stands in for ensure_reputation_row: without a row it succeeds and leaves the
// table empty. The second half repeats the calls with a row, where two increments give 2.
TEST_F(ReputationTest, UpdatesWithoutARowChangeNothing) {
  ASSERT_TRUE(store().reputation().increment_reports_made("g1", "peerA"));
  ASSERT_TRUE(store().reputation().update_reputation_score("g1", "peerA", 0.8));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reputation"), 0);

  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerA"));
  ASSERT_TRUE(store().reputation().increment_reports_made("g1", "peerA"));
  ASSERT_TRUE(store().reputation().increment_reports_made("g1", "peerA"));
  ASSERT_TRUE(store().reputation().update_reputation_score("g1", "peerA", 0.8));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reputation WHERE reports_made = 2 AND score = 0.8"), 1);
}

TEST_F(ReputationTest, PeersOfAGroupAreListed) {
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerA"));
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerB"));
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g2", "peerC"));
  EXPECT_THAT(*store().reputation().list_reputation_peers("g1"), UnorderedElementsAre("peerA", "peerB"));
  // One peer id stored as a blob is enough to fail the list, so a caller gets no partial result.
  exec("INSERT INTO reputation (group_id, peer_id) VALUES ('g1', x'00')");
  EXPECT_FALSE(store().reputation().list_reputation_peers("g1"));
}

TEST_F(ReputationTest, GlobalScoreIsTheAverageOverGroups) {
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g1", "peerA"));
  ASSERT_TRUE(store().reputation().ensure_reputation_row("g2", "peerA"));
  ASSERT_TRUE(store().reputation().update_reputation_score("g2", "peerA", 0.7));
  auto average = store().reputation().recompute_global_reputation("peerA");
  ASSERT_TRUE(average);
  EXPECT_DOUBLE_EQ(*average, 0.6);
  auto global = store().reputation().get_global_reputation("peerA");
  ASSERT_TRUE(global);
  ASSERT_TRUE(global->has_value());
  EXPECT_DOUBLE_EQ((*global)->global_score, 0.6);
  EXPECT_EQ((*global)->groups_active, 2);

  // Recomputing works for a peer in no group and returns 0.05, whereas reading a peer that was
  // never recomputed finds no row.
  EXPECT_DOUBLE_EQ(*store().reputation().recompute_global_reputation("nobody"), 0.05);
  EXPECT_EQ(store().reputation().get_global_reputation("nobody")->value_or(GlobalReputation{}).groups_active, 0);
  EXPECT_FALSE(store().reputation().get_global_reputation("unknown")->has_value());
}

TEST_F(ReputationTest, GlobalRowOfAnotherStorageClassFails) {
  exec("INSERT INTO global_reputation (peer_id, global_score, groups_active) VALUES ('p', 1, 3)");
  EXPECT_EQ(*store().reputation().get_global_reputation("p"), (GlobalReputation{1.0, 3}));
  exec("INSERT INTO global_reputation (peer_id, global_score) VALUES ('q', 'high')");
  EXPECT_FALSE(store().reputation().get_global_reputation("q"));
}



TEST(ReputationScoreTest, WeightedTerms) {
  struct Case {
    double days;
    std::int64_t sent, reported;
    double likes, reports;
    std::int64_t activity, validated, unfounded;
    double expected;
  };
  // Each row isolates a term or an edge of one. The second adds up as 0.15 * 1 + 3/4 * 0.2 + 0.25
  // * 1 + 0.2 = 0.75, with likes of 20 cut to the full term at 10.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0.0},                // nothing known
      {1023, 4, 1, 20, 0, 0, 0, 0, 0.75},           // tenure 1, media 0.15, like 1, report 0.2
      {1023, 4, 9, 0, 0, 0, 0, 0, 0.35},            // more reported than sent: media 0
      {0, 2, 0, 0, 10, 0, 0, 0, 0.2},               // report weight past 5: report 0
      {0, 0, 0, 5, 3, 0, 0, 0, 0.125},              // no media: report weight ignored
      {0, 0, 0, 0, 0, 32, 0, 0, 0.1},               // activity log2(32)/5 = 1
      {0, 0, 0, 0, 0, 0, 1, 3, 0.025},              // a quarter of reports validated
      {1e9, 10, 0, 1e9, 0, 1 << 20, 5, 0, 1.0},     // every term at its top
  };
  for (const Case& c : cases) {
    // The terms are sums of inexact binary fractions, so the check allows a tiny difference.
    EXPECT_NEAR(reputation_score(c.days, c.sent, c.reported, c.likes, c.reports, c.activity, c.validated,
                                 c.unfounded),
                c.expected, 1e-12)
        << c.days << " " << c.sent << " " << c.reported;
  }
}

// Plants one peer's counters and reports directly in the tables, so that ages and weights can be
// chosen freely, and scores that peer at kNow.
class ComputeReputationTest : public testing::StoreTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  void counters(std::int64_t sent, std::int64_t reported, std::int64_t first_seen) {
    // OR REPLACE lets a test set the counters again. Columns not named take the table's defaults.
    exec(fmt::format("INSERT OR REPLACE INTO reputation (group_id, peer_id, media_sent, media_reported, first_seen) "
                     "VALUES ('g', 'peer', {}, {}, {});",
                     sent, reported, first_seen));
  }
  // A message by the peer (byte form 0xAB 0xCD) with one report of weight `weight` at `when`.
  void report(double weight, std::int64_t when) {
    // The message is inserted once and shared by later reports. The report id is built from its
    // time, so two reports in one test need different times. The sender is stored as bytes, which
    // score() names in hex as "abcd".
    exec(fmt::format("INSERT OR IGNORE INTO messages (id, group_id, sender_peer_id) VALUES ('m', 'g', x'ABCD');"
                     "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, timestamp) "
                     "VALUES ('r{}', 'm', 'g', 'other', {}, {});",
                     when, weight, when));
  }
  double score() { return compute_peer_reputation(*store_, "g", "peer", "abcd", kNow); }
};

// With no row, first_seen falls back to now and tenure is 0. There is no report to count from
// either, so the low score does not recover.
TEST_F(ComputeReputationTest, UnknownPeerScoresZeroWithoutRecovery) { EXPECT_EQ(score(), 0.0); }

TEST_F(ComputeReputationTest, StoredCountersFeedTheFormula) {
  // 1023 days give log2(1024) / 10 = 1, so tenure adds its full 0.15; three of four media kept add
  // 0.15, and no reports add 0.2.
  counters(4, 1, kNow - 1023 * 86400);
  EXPECT_NEAR(score(), 0.15 + 0.15 + 0.2, 1e-12);
  report(2.5, kNow);  // report weight halves the report term
  // The score is now below 0.5, but the report is brand new, so no recovery is added.
  EXPECT_NEAR(score(), 0.15 + 0.15 + 0.1, 1e-12);
}

TEST_F(ComputeReputationTest, LowScoreRecoversAfterSevenDaysUpToHalf) {
  counters(4, 4, kNow);  // media 0; report weight 5 below: report 0; score 0
  report(5, kNow - 10 * 86400);
  // Ten days less the seven of grace leave three, at 0.01 each.
  EXPECT_NEAR(score(), 0.03, 1e-9);
  exec("DELETE FROM reports;");
  report(5, kNow - 7 * 86400);  // exactly seven days: not yet
  EXPECT_EQ(score(), 0.0);
  // Recovery counts from the newest report, so the seven-day-old one has to go or it would hold
  // the score at 0.
  exec("DELETE FROM reports;");
  report(5, kNow - 60 * 86400);
  // 53 days past the grace period would give 0.53, which is cut to 0.5.
  EXPECT_EQ(score(), 0.5);
}

TEST_F(ComputeReputationTest, FailedReportSumCountsAsNoReportWeight) {
  counters(4, 0, kNow);
  exec("DROP TABLE reports;");  // every report read now fails
  // All media is kept, for 0.2, and the failed sum leaves the report term at its full 0.2. The
  // score is below 0.5, but the time of the last report cannot be read either, so nothing is
  // added.
  EXPECT_NEAR(score(), 0.2 + 0.2, 1e-12);
}

}  // namespace
}  // namespace quorbelle::store
