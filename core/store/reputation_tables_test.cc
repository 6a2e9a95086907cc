/*
 * Checks the reputation rows as the store's own methods write and read them. Most tests create a
 * row with ensure_reputation_row, change it through the store or with raw SQL, then read it back
 * or count matching rows. They keep three results apart: success, success with nothing found, and
 * an error from a column of the wrong type.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/table_test_fixture.h"

namespace quorbelle::store {
namespace {

using ::testing::UnorderedElementsAre;
using ReputationTest = testing::TableTest;

TEST_F(ReputationTest, EnsureCreatesOneRowAtHalfAndKeepsIt) {
  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerA"));
  // Values that a new row would not have, so a second ensure that overwrote the row would be
  // noticed.
  exec("UPDATE reputation SET first_seen = 7, score = 0.9");
  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerA"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reputation WHERE first_seen = 7 AND score = 0.9"), 1);
  ASSERT_TRUE(store().ensure_reputation_row("g2", "peerA"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reputation WHERE group_id = 'g2' AND score = 0.5"), 1);
}

TEST_F(ReputationTest, CountersOfANewRowAreZeroWithCreationTimes) {
  EXPECT_FALSE(store().get_reputation_counters("g1", "peerA")->has_value());
  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerA"));
  auto counters = store().get_reputation_counters("g1", "peerA");
  ASSERT_TRUE(counters);
  ASSERT_TRUE(counters->has_value());
  const ReputationCounters& c = **counters;
  EXPECT_EQ(c.media_sent + c.media_reported + c.reports_validated + c.reports_unfounded, 0);
  // The lower bound shows that first_seen came from the real clock and not from a zero default.
  EXPECT_GT(c.first_seen, 1'700'000'000);
  EXPECT_EQ(c.first_seen, c.last_active);

  // SQLite keeps text it cannot convert even in an integer column. The read must fail here and not
  // pass the value off as 0.
  exec("UPDATE reputation SET media_sent = 'lots'");
  EXPECT_FALSE(store().get_reputation_counters("g1", "peerA"));
}

TEST_F(ReputationTest, UpdatesWithoutARowChangeNothing) {
  // Both updates report success though no row matches, and neither creates one.
  ASSERT_TRUE(store().increment_reports_made("g1", "peerA"));
  ASSERT_TRUE(store().update_reputation_score("g1", "peerA", 0.8));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reputation"), 0);

  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerA"));
  ASSERT_TRUE(store().increment_reports_made("g1", "peerA"));
  ASSERT_TRUE(store().increment_reports_made("g1", "peerA"));
  ASSERT_TRUE(store().update_reputation_score("g1", "peerA", 0.8));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reputation WHERE reports_made = 2 AND score = 0.8"), 1);
}

TEST_F(ReputationTest, PeersOfAGroupAreListed) {
  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerA"));
  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerB"));
  ASSERT_TRUE(store().ensure_reputation_row("g2", "peerC"));
  EXPECT_THAT(*store().list_reputation_peers("g1"), UnorderedElementsAre("peerA", "peerB"));
  // A blob as peer id cannot be read as text, and it fails the list for the whole group, good rows
  // included.
  exec("INSERT INTO reputation (group_id, peer_id) VALUES ('g1', x'00')");
  EXPECT_FALSE(store().list_reputation_peers("g1"));
}

TEST_F(ReputationTest, GlobalScoreIsTheAverageOverGroups) {
  ASSERT_TRUE(store().ensure_reputation_row("g1", "peerA"));
  ASSERT_TRUE(store().ensure_reputation_row("g2", "peerA"));
  // g1 keeps its starting 0.5, so the average is (0.5 + 0.7) / 2 = 0.6 over two groups.
  ASSERT_TRUE(store().update_reputation_score("g2", "peerA", 0.7));
  auto average = store().recompute_global_reputation("peerA");
  ASSERT_TRUE(average);
  EXPECT_DOUBLE_EQ(*average, 0.6);
  auto global = store().get_global_reputation("peerA");
  ASSERT_TRUE(global);
  ASSERT_TRUE(global->has_value());
  EXPECT_DOUBLE_EQ((*global)->global_score, 0.6);
  EXPECT_EQ((*global)->groups_active, 2);

  // A peer without group rows gets the fallback of 0.05. The peer "unknown" was never recomputed,
  // so it has no global row.
  EXPECT_DOUBLE_EQ(*store().recompute_global_reputation("nobody"), 0.05);
  EXPECT_EQ(store().get_global_reputation("nobody")->value_or(GlobalReputation{}).groups_active, 0);
  EXPECT_FALSE(store().get_global_reputation("unknown")->has_value());
}

TEST_F(ReputationTest, GlobalRowOfAnotherStorageClassFails) {
  // The score is written as the integer 1 and must still read as 1.0, while text in the same
  // column is an error.
  exec("INSERT INTO global_reputation (peer_id, global_score, groups_active) VALUES ('p', 1, 3)");
  EXPECT_EQ(*store().get_global_reputation("p"), (GlobalReputation{1.0, 3}));
  exec("INSERT INTO global_reputation (peer_id, global_score) VALUES ('q', 'high')");
  EXPECT_FALSE(store().get_global_reputation("q"));
}

}  // namespace
}  // namespace quorbelle::store
