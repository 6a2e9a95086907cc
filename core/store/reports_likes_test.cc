/*
 * Checks how likes and reports are stored: one vote per voter, message and group, weights kept
 * within [0, 1], sums per message, lists after a time, and pruning. An insert gives a result that
 * holds a bool, so a refused duplicate is a success holding false, while a bad weight or a
 * clashing id is an error with no bool at all. The tests go through the store's calls, then look
 * at the tables directly with count_rows. Raw SQL through exec plants rows with column types that
 * the insert calls are not given.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/table_test_fixture.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ReportsLikesTest = testing::TableTest;

const Bytes kSig = {0xde, 0xad};

// The refused call differs in id, weight, time and signature, so any overwrite of the first row
// would show in the field checks. The third call repeats voter and message but not the group, and
// is a vote of its own.
TEST_F(ReportsLikesTest, SecondLikeOfTheSameVoterIsRefusedAndKeepsTheFirst) {
  EXPECT_TRUE(*store().insert_like("l1", "m1", "g1", "voter", 0.25, 100, kSig));
  EXPECT_FALSE(*store().insert_like("l2", "m1", "g1", "voter", 0.5, 200, Bytes{1}));
  EXPECT_TRUE(*store().insert_like("l3", "m1", "g2", "voter", 0.5, 200, kSig));  // another group
  auto likes = store().list_group_likes("g1");
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  const wire::ContentLike& like = likes->front();
  EXPECT_EQ(like.id, "l1");
  EXPECT_EQ(like.voter_score, 0.25);
  EXPECT_EQ(like.timestamp, 100);
  EXPECT_EQ(like.signature, kSig);
  EXPECT_EQ(like.voter_peer_id, to_bytes("voter"));  // the text form's bytes
  EXPECT_TRUE(*store().has_liked("g1", "m1", "voter"));
  EXPECT_FALSE(*store().has_liked("g1", "m1", "other"));
}

// A taken id and a repeated vote end differently. Bob's report on m2 is a new vote, so only the id
// r1 clashes, and that is an error carrying SQLite's constraint text. Alice's r9 has a fresh id
// but repeats her vote on m1, so the call succeeds and holds false.
TEST_F(ReportsLikesTest, ReportWithAnIdAlreadyStoredFailsAndStoresNothing) {
  EXPECT_TRUE(*store().insert_report("r1", "m1", "g1", "alice", 0.5, "spam", 10, kSig));
  auto clash = store().insert_report("r1", "m2", "g1", "bob", 0.5, "spam", 10, kSig);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reports"), 1);
  EXPECT_FALSE(*store().insert_report("r9", "m1", "g1", "alice", 0.1, "again", 11, kSig));
  EXPECT_TRUE(*store().has_reported("g1", "m1", "alice"));
  EXPECT_FALSE(*store().has_reported("g1", "m1", "616c696365"));  // another form of the id
}

TEST_F(ReportsLikesTest, WeightsOutsideZeroToOneAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN is in the list because every ordered comparison with it is false: a test for "below 0 or
  // above 1" would let it through.
  for (double weight : {nan, inf, -inf, -0.01, 1.0000001, 1e300}) {
    auto like = store().insert_like("l", "m", "g", "v", weight, 1, kSig);
    ASSERT_FALSE(like) << weight;
    EXPECT_EQ(like.error().code(), ErrorCode::kInvalidArgument);
    auto report = store().insert_report("r", "m", "g", "v", weight, "x", 1, kSig);
    ASSERT_FALSE(report) << weight;
    EXPECT_EQ(report.error().code(), ErrorCode::kInvalidArgument);
  }
  // Each round reuses the same ids and voter, which works only because no round leaves a row
  // behind.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM likes") + count_rows("SELECT COUNT(*) FROM reports"), 0);
  // Both ends of the range are allowed, and -0.0 compares equal to 0.0, so it counts as inside.
  for (double weight : {0.0, -0.0, 1.0, 0.5}) {
    EXPECT_TRUE(check_vote_weight(weight)) << weight;
  }
}

TEST_F(ReportsLikesTest, SumsOfAMessage) {
  // SQL's SUM gives NULL over no rows, so a message without votes is checked on its own: it must
  // read as 0.0 and not as an error.
  EXPECT_EQ(*store().sum_like_scores("g1", "m1"), 0.0);
  EXPECT_EQ(*store().sum_report_scores("g1", "m1"), 0.0);
  ASSERT_TRUE(store().insert_like("l1", "m1", "g1", "a", 0.25, 1, kSig));
  ASSERT_TRUE(store().insert_like("l2", "m1", "g1", "b", 0.5, 1, kSig));
  ASSERT_TRUE(store().insert_like("l3", "m2", "g1", "b", 0.5, 1, kSig));
  ASSERT_TRUE(store().insert_report("r1", "m1", "g1", "a", 0.25, "", 1, kSig));
  ASSERT_TRUE(store().insert_report("r2", "m1", "g1", "b", 0.5, "", 1, kSig));
  // 0.25 and 0.5 are exact in binary, so plain equality works here. Counting l3, which belongs to
  // m2, would give 1.25.
  EXPECT_EQ(*store().sum_like_scores("g1", "m1"), 0.75);
  EXPECT_EQ(*store().sum_report_scores("g1", "m1"), 0.75);
}

TEST_F(ReportsLikesTest, ListsAfterATimeLeaveOutThatTime) {
  ASSERT_TRUE(store().insert_like("l1", "m1", "g1", "a", 0.1, 10, kSig));
  ASSERT_TRUE(store().insert_like("l2", "m2", "g1", "a", 0.1, 11, kSig));
  ASSERT_TRUE(store().insert_report("r1", "m1", "g1", "a", 0.1, "x", 10, kSig));
  ASSERT_TRUE(store().insert_report("r2", "m2", "g1", "a", 0.1, "y", 11, kSig));
  // The bound is strict: with 10 passed in, the row at 10 is left out and the one at 11 is
  // returned.
  auto likes = store().list_likes_after("g1", 10);
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  EXPECT_EQ(likes->front().id, "l2");
  auto reports = store().list_reports_after("g1", 10);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(reports->front().reason, "y");
  EXPECT_EQ(reports->front().reporter_peer_id, to_bytes("a"));
  EXPECT_EQ(store().list_group_reports("g1")->size(), 2u);
  // The summary keeps the reporter as text, while the group list above hands out the id's bytes.
  EXPECT_THAT(*store().list_message_reports("g1", "m2"), ElementsAre(ReportSummary{"r2", "a", 0.1, "y", 11}));
}

TEST_F(ReportsLikesTest, RowMappingPolicies) {
  // A signature of another class reads as none; any other bad column fails the list.
  exec("INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature) "
       "VALUES ('l1', 'm', 'g1', 'abc', 1, 5, 'not a blob')");
  auto likes = store().list_group_likes("g1");
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  EXPECT_TRUE(likes->front().signature.empty());
  EXPECT_EQ(likes->front().voter_peer_id, (Bytes{0x61, 0x62, 0x63}));
  EXPECT_EQ(likes->front().voter_score, 1.0);

  // The blob sits in a column read as text, and this one row is enough to fail both lists of g1.
  // Group g2 does not contain it, so its empty list still succeeds.
  exec("INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reason) VALUES ('r1', 'm', 'g1', 'p', x'00')");
  EXPECT_FALSE(store().list_group_reports("g1"));
  EXPECT_FALSE(store().list_message_reports("g1", "m"));
  EXPECT_TRUE(store().list_group_reports("g2"));
}

TEST_F(ReportsLikesTest, PruningDeletesRowsBeforeTheCutoffOnly) {
  // The result is the number of rows deleted, so an empty table gives 0 and not an error. Below,
  // with a cutoff of 100, the like at 99 goes and the one at 100 stays.
  EXPECT_EQ(*store().prune_likes_before(100), 0u);
  ASSERT_TRUE(store().insert_like("l1", "m1", "g1", "a", 0.1, 99, kSig));
  ASSERT_TRUE(store().insert_like("l2", "m2", "g1", "a", 0.1, 100, kSig));
  ASSERT_TRUE(store().insert_report("r1", "m1", "g1", "a", 0.1, "", 50, kSig));
  ASSERT_TRUE(store().insert_report("r2", "m2", "g1", "a", 0.1, "", 150, kSig));
  EXPECT_EQ(*store().prune_likes_before(100), 1u);
  EXPECT_EQ(*store().prune_reports_before(100), 1u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM likes WHERE id = 'l2'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reports WHERE id = 'r2'"), 1);
}

TEST_F(ReportsLikesTest, GuardedInsertsStoreOneRowUnderARace) {
  // Two threads offer the same author's like (and report) of the same messages
  // with different ids; for each message exactly one call wins.
  constexpr int kMessages = 200;
  std::atomic<int> like_wins{0};
  std::atomic<int> report_wins{0};
  std::atomic<int> failures{0};
  auto offer = [&](int thread_no) {
    for (int i = 0; i < kMessages; ++i) {
      const std::string message = "m" + std::to_string(i);
      // The ids differ by thread, as in lm0_1 and lm0_2, so the id cannot decide the race; only
      // the rule of one vote per voter and message can.
      const std::string suffix = message + "_" + std::to_string(thread_no);
      auto like = store().insert_like("l" + suffix, message, "g1", "voter", 0.5, i, kSig);
      auto report = store().insert_report("r" + suffix, message, "g1", "voter", 0.5, "", i, kSig);
      // Losing the race is not a failure: the loser gets a success holding false. Only real errors
      // are counted here, and they are checked after both threads have ended.
      if (!like || !report) {
        ++failures;
        continue;
      }
      like_wins += *like ? 1 : 0;
      report_wins += *report ? 1 : 0;
    }
  };
  std::thread first(offer, 1);
  std::thread second(offer, 2);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(like_wins.load(), kMessages);
  EXPECT_EQ(report_wins.load(), kMessages);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM likes"), kMessages);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM reports"), kMessages);
  // The totals alone could hide two rows for one message and none for another, so the likes are
  // also grouped by message.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM (SELECT message_id FROM likes GROUP BY message_id HAVING COUNT(*) > 1)"),
            0);
}

}  // namespace
}  // namespace quorbelle::store
