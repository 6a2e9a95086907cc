/*
 * Checks votes, tombstones, page figures and sender sums against a real store. Most tests write
 * through the public methods and read the result back the same way, or count rows with plain SQL
 * where the methods would hide a leftover; rows the methods would not write are inserted with raw
 * SQL. Messages matter only to the sender queries, which find a vote's target through the stored
 * message, so those tests add messages first. The last test compares the sender queries with
 * straightforward joins over a larger mixed store.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ReportsLikesTest = testing::StoreTest;

const Bytes kSig = {0xde, 0xad};

// A repeat is recognised by voter, message and group, not by the record's id, and is answered with
// false, not with an error. The second like differs in score, time and signature, so the list
// shows that the first row was not overwritten.
TEST_F(ReportsLikesTest, SecondLikeOfTheSameVoterIsRefusedAndKeepsTheFirst) {
  EXPECT_TRUE(*store().moderation().insert_like("l1", "m1", "g1", "voter", 0.25, 100, kSig));
  EXPECT_FALSE(*store().moderation().insert_like("l2", "m1", "g1", "voter", 0.5, 200, Bytes{1}));
  EXPECT_TRUE(*store().moderation().insert_like("l3", "m1", "g2", "voter", 0.5, 200, kSig));  // another group
  auto likes = store().moderation().list_group_likes("g1");
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  const wire::ContentLike& like = likes->front();
  EXPECT_EQ(like.id, "l1");
  EXPECT_EQ(like.voter_score, 0.25);
  EXPECT_EQ(like.timestamp, 100);
  EXPECT_EQ(like.signature, kSig);
  EXPECT_EQ(like.voter_peer_id, to_bytes("voter"));  // the text form's bytes
  EXPECT_TRUE(*store().moderation().has_liked("g1", "m1", "voter"));
  EXPECT_FALSE(*store().moderation().has_liked("g1", "m1", "other"));
}

TEST_F(ReportsLikesTest, ReportWithAnIdAlreadyStoredFailsAndStoresNothing) {
  EXPECT_TRUE(*store().moderation().insert_report("r1", "m1", "g1", "alice", 0.5, "spam", 10, kSig));
  // bob has not reported m2, so the check for repeats lets this through and the id itself
  // collides. That is an error, unlike alice's second report under a fresh id below, which is just
  // refused with false.
  auto clash = store().moderation().insert_report("r1", "m2", "g1", "bob", 0.5, "spam", 10, kSig);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports"), 1);
  EXPECT_FALSE(*store().moderation().insert_report("r9", "m1", "g1", "alice", 0.1, "again", 11, kSig));
  EXPECT_TRUE(*store().moderation().has_reported("g1", "m1", "alice"));
  // Peer ids are compared as text, so a caller has to ask with the same form the record was stored
  // in.
  EXPECT_FALSE(*store().moderation().has_reported("g1", "m1", "616c696365"));  // another form of the id
}

TEST_F(ReportsLikesTest, WeightsOutsideZeroToOneAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The list takes the values just outside either bound as well as extreme ones. NaN needs its own
  // case because it compares false with both bounds. The same ids are offered in each pass, which
  // works only because nothing is stored.
  for (double weight : {nan, inf, -inf, -0.01, 1.0000001, 1e300}) {
    auto like = store().moderation().insert_like("l", "m", "g", "v", weight, 1, kSig);
    ASSERT_FALSE(like) << weight;
    EXPECT_EQ(like.error().code(), ErrorCode::kInvalidArgument);
    auto report = store().moderation().insert_report("r", "m", "g", "v", weight, "x", 1, kSig);
    ASSERT_FALSE(report) << weight;
    EXPECT_EQ(report.error().code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM likes") + scalar("SELECT COUNT(*) FROM reports"), 0);
  // Both ends of the range are allowed, and -0.0 passes because it compares equal to 0.0.
  for (double weight : {0.0, -0.0, 1.0, 0.5}) {
    EXPECT_TRUE(check_vote_weight(weight)) << weight;
  }
}

// A message without votes sums to 0.0 instead of failing. Voter b also likes m2, which must not
// leak into m1: 0.25 + 0.5 = 0.75. These weights are exact in binary, so the sums can be compared
// with EXPECT_EQ.
TEST_F(ReportsLikesTest, SumsOfAMessage) {
  EXPECT_EQ(*store().moderation().sum_like_scores("g1", "m1"), 0.0);
  EXPECT_EQ(*store().moderation().sum_report_scores("g1", "m1"), 0.0);
  ASSERT_TRUE(store().moderation().insert_like("l1", "m1", "g1", "a", 0.25, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "m1", "g1", "b", 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l3", "m2", "g1", "b", 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r1", "m1", "g1", "a", 0.25, "", 1, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "m1", "g1", "b", 0.5, "", 1, kSig));
  EXPECT_EQ(*store().moderation().sum_like_scores("g1", "m1"), 0.75);
  EXPECT_EQ(*store().moderation().sum_report_scores("g1", "m1"), 0.75);
}

// The bound is strict: with after = 10 the rows at 10 stay out and those at 11 come back. A caller
// that passes the newest time it holds is thus not handed that record again.
TEST_F(ReportsLikesTest, ListsAfterATimeLeaveOutThatTime) {
  ASSERT_TRUE(store().moderation().insert_like("l1", "m1", "g1", "a", 0.1, 10, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "m2", "g1", "a", 0.1, 11, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r1", "m1", "g1", "a", 0.1, "x", 10, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "m2", "g1", "a", 0.1, "y", 11, kSig));
  auto likes = store().moderation().list_likes_after("g1", 10);
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  EXPECT_EQ(likes->front().id, "l2");
  auto reports = store().moderation().list_reports_after("g1", 10);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(reports->front().reason, "y");
  EXPECT_EQ(reports->front().reporter_peer_id, to_bytes("a"));
  EXPECT_EQ(store().moderation().list_group_reports("g1")->size(), 2u);
  // The score 0.1 has no exact binary form, yet it compares equal because the same double is read
  // back that was written.
  EXPECT_THAT(*store().moderation().list_message_reports("g1", "m2"), ElementsAre(ReportSummary{"r2", "a", 0.1, "y", 11}));
}

// The rows are written with raw SQL because the insert methods take the signature as bytes and the
// reason as text, and so could not produce these column types.
TEST_F(ReportsLikesTest, RowMappingPolicies) {
  // A signature of another class reads as none; any other bad column fails the list.
  exec("INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature) "
       "VALUES ('l1', 'm', 'g1', 'abc', 1, 5, 'not a blob')");
  auto likes = store().moderation().list_group_likes("g1");
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  EXPECT_TRUE(likes->front().signature.empty());
  EXPECT_EQ(likes->front().voter_peer_id, (Bytes{0x61, 0x62, 0x63}));
  EXPECT_EQ(likes->front().voter_score, 1.0);

  // The reason is a blob where text is expected. Both report lists read that column and fail as a
  // whole, while the list of g2 still succeeds because it never reads the row.
  exec("INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reason) VALUES ('r1', 'm', 'g1', 'p', x'00')");
  EXPECT_FALSE(store().moderation().list_group_reports("g1"));
  EXPECT_FALSE(store().moderation().list_message_reports("g1", "m"));
  EXPECT_TRUE(store().moderation().list_group_reports("g2"));
}

// The cutoff itself is kept: of the likes at 99 and 100 only the first goes. The returned number
// is that of the deleted rows, and an empty table gives 0, not an error.
TEST_F(ReportsLikesTest, PruningDeletesRowsBeforeTheCutoffOnly) {
  EXPECT_EQ(*store().moderation().prune_likes_before(100), 0u);
  ASSERT_TRUE(store().moderation().insert_like("l1", "m1", "g1", "a", 0.1, 99, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "m2", "g1", "a", 0.1, 100, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r1", "m1", "g1", "a", 0.1, "", 50, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "m2", "g1", "a", 0.1, "", 150, kSig));
  EXPECT_EQ(*store().moderation().prune_likes_before(100), 1u);
  EXPECT_EQ(*store().moderation().prune_reports_before(100), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM likes WHERE id = 'l2'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports WHERE id = 'r2'"), 1);
}

// The ids differ between the threads, as in lm0_1 and lm0_2, so a clash of ids cannot be what
// stops the second row. Only the check for the same author can, and it must be one step with the
// insert; otherwise both threads could find no row and both store one.
TEST_F(ReportsLikesTest, GuardedInsertsStoreOneRowUnderARace) {
  // Two threads offer the same author's like (and report) of the same messages
  // with different ids; for each message exactly one call wins.
  constexpr int kMessages = 200;
  // Both threads update the counters, hence the atomics. They are read only after both joins.
  std::atomic<int> like_wins{0};
  std::atomic<int> report_wins{0};
  std::atomic<int> failures{0};
  auto offer = [&](int thread_no) {
    for (int i = 0; i < kMessages; ++i) {
      const std::string message = "m" + std::to_string(i);
      const std::string suffix = message + "_" + std::to_string(thread_no);
      auto like = store().moderation().insert_like("l" + suffix, message, "g1", "voter", 0.5, i, kSig);
      auto report = store().moderation().insert_report("r" + suffix, message, "g1", "voter", 0.5, "", i, kSig);
      if (!like || !report) {
        ++failures;
        // A failed call holds no value to read, so the pass is counted as a failure and its wins
        // are skipped.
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
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM likes"), kMessages);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports"), kMessages);
  // A total of 200 rows could also hide two likes on one message and none on another, so this
  // looks for a message with more than one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT message_id FROM likes GROUP BY message_id HAVING COUNT(*) > 1)"),
            0);
}



using ModerationTest = testing::StoreTest;


// Both ends belong to the range, so (3, 3) gives one entry. Starting above 1 leaves the lower
// numbers to other parameters, such as a group id in ?1.
TEST(NumberedPlaceholdersTest, Ranges) {
  EXPECT_THAT(numbered_placeholders(2, 4), ElementsAre("?2", "?3", "?4"));
  EXPECT_THAT(numbered_placeholders(3, 3), ElementsAre("?3"));
  EXPECT_TRUE(numbered_placeholders(5, 4).empty());
  EXPECT_TRUE(numbered_placeholders(1, 0).empty());
}

// A tombstone belongs to a message within a group, and saving it again replaces the sum and the
// time. That m1 had just one row shows at the end, when pruning reports a single deletion and the
// table is empty.
TEST_F(ModerationTest, TombstonesAreReplacedAndPrunedWithTheirLastReport) {
  ASSERT_TRUE(store().moderation().save_tombstone("m1", "g1", 2.0, 10));
  ASSERT_TRUE(store().moderation().save_tombstone("m1", "g1", 3.0, 20));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones WHERE weighted_report_sum = 3.0 AND hidden_at = 20"), 1);

  ASSERT_TRUE(store().moderation().insert_report("r1", "m1", "g1", "a", 1.0, "", 5, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "m1", "g2", "a", 1.0, "", 5, kSig));  // same id, other group
  ASSERT_TRUE(store().moderation().save_tombstone("m2", "g1", 1.0, 20));
  EXPECT_EQ(*store().moderation().prune_orphan_tombstones(), 1u);  // m2 has no report
  EXPECT_EQ(*store().moderation().prune_orphan_tombstones(), 0u);

  // Both reports carry time 5, so a cutoff of 6 removes them, and only then does m1's tombstone
  // become an orphan. Pruning tombstones before reports would leave it in place until the next
  // round.
  ASSERT_TRUE(store().moderation().prune_reports_before(6));
  EXPECT_EQ(*store().moderation().prune_orphan_tombstones(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones"), 0);
}

class ModerationBatchTest : public ModerationTest {
 protected:
  // Asks as the local peer "me", so the user_liked and user_reported flags refer to votes under
  // that name. The error text is evaluated only when the expectation fails, so error() is not
  // called on a good result. After a failure the empty map lets the test go on.
  std::map<std::string, ModerationState> batch(const std::vector<std::string>& ids, const std::string& group = "g1") {
    auto result = store().moderation().get_moderation_batch(group, ids, "me");
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : std::map<std::string, ModerationState>{};
  }
};

// The helper also expects success, so a page without messages must not be an error.
TEST_F(ModerationBatchTest, EmptyRequestGivesEmptyMap) { EXPECT_TRUE(batch({}).empty()); }

TEST_F(ModerationBatchTest, FiguresPerMessageWithDuplicatesAndOtherGroups) {
  ASSERT_TRUE(store().moderation().insert_like("l1", "m1", "g1", "me", 0.25, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "m1", "g1", "other", 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r1", "m1", "g1", "other", 1.0, "", 1, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "m2", "g1", "me", 0.5, "", 1, kSig));
  ASSERT_TRUE(store().moderation().save_tombstone("m2", "g1", 0.5, 1));
  // The same message ids in another group must not count here.
  ASSERT_TRUE(store().moderation().insert_like("l3", "m1", "g2", "x", 1.0, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l4", "m3", "g2", "me", 1.0, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r3", "m3", "g2", "me", 1.0, "", 1, kSig));
  ASSERT_TRUE(store().moderation().save_tombstone("m3", "g2", 1.0, 1));

  // Five ids are asked for, three of them distinct. m1 appears three times, and its votes must
  // still be counted once.
  auto states = batch({"m1", "m2", "m1", "m3", "m1"});
  // The size has to be checked first: indexing the map below would add a default entry for a
  // missing id and so hide that m3 had none.
  ASSERT_EQ(states.size(), 3u);
  // The likes of 0.25 and 0.5 make 0.75. user_liked comes from the like by "me", while the only
  // report is by another peer, so user_reported stays false.
  EXPECT_EQ(states["m1"], (ModerationState{.like_count = 2,
                                           .report_count = 1,
                                           .weighted_sum = 1.0,
                                           .is_tombstoned = false,
                                           .user_liked = true,
                                           .user_reported = false,
                                           .weighted_like_sum = 0.75}));
  EXPECT_EQ(states["m2"], (ModerationState{.report_count = 1, .weighted_sum = 0.5, .is_tombstoned = true,
                                           .user_reported = true}));
  // All votes on m3 and its tombstone are in g2. Asked for in g1 it still gets an entry, with
  // every figure at its default.
  EXPECT_EQ(states["m3"], ModerationState{});

  auto other_group = batch({"m3"}, "g2");
  EXPECT_EQ(other_group["m3"], (ModerationState{.like_count = 1, .report_count = 1, .weighted_sum = 1.0,
                                                 .is_tombstoned = true, .user_liked = true, .user_reported = true,
                                                 .weighted_like_sum = 1.0}));
}

TEST_F(ModerationBatchTest, UnreadableRowsAreSkippedAndTheRestCounted) {
  ASSERT_TRUE(store().moderation().insert_like("l1", "m1", "g1", "a", 0.5, 1, kSig));
  // A message id that is not valid UTF-8 cannot be read back as text.
  const std::string broken = "m\xff";
  // The cast turns the two bytes into text without checking them, so the stored id has the same
  // bytes as the string above. The row matches the query, but its id cannot be read back.
  exec("INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score) "
       "VALUES ('lb', CAST(x'6dff' AS TEXT), 'g1', 'b', 0.5)");
  auto states = batch({"m1", broken});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["m1"].like_count, 1);
  // The message keeps its entry with default figures, and the unreadable like neither fails the
  // batch nor lowers the count of m1.
  EXPECT_EQ(states[broken], ModerationState{});
}

// Sets up three random peers and four messages: two by peer_, one each by a_ and b_. Messages
// store the byte form of a sender, votes name a peer in base58 and the queries take the sender as
// hex, so these tests also cover the conversion between the forms.
class SenderQueriesTest : public ModerationTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since adding messages needs the store it prepares.
    ModerationTest::SetUp();
    add_message({.id = "p1", .sender = peer_.to_bytes()});
    add_message({.id = "p2", .sender = peer_.to_bytes()});
    add_message({.id = "a1", .sender = a_.to_bytes()});
    add_message({.id = "b1", .sender = b_.to_bytes()});
  }
  std::string peer_hex() const { return to_hex(peer_.to_bytes()); }

  crypto::PeerId a_ = crypto::PeerId::random();
  crypto::PeerId b_ = crypto::PeerId::random();
  crypto::PeerId peer_ = crypto::PeerId::random();
};

TEST_F(SenderQueriesTest, NonReciprocalLikesLeaveOutMutualLikers) {
  EXPECT_EQ(*store().moderation().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.0);
  ASSERT_TRUE(store().moderation().insert_like("l1", "p1", "g1", a_.to_base58(), 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "p2", "g1", b_.to_base58(), 0.25, 1, kSig));
  EXPECT_EQ(*store().moderation().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.75);

  // By liking a1 the peer makes a_ a mutual liker, so the 0.5 from a_ drops out of the 0.75 and
  // only the 0.25 from b_ remains.
  ASSERT_TRUE(store().moderation().insert_like("l3", "a1", "g1", peer_.to_base58(), 0.5, 1, kSig));
  EXPECT_EQ(*store().moderation().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.25);
  // The case of peer_hex does not matter.
  std::string upper = peer_hex();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*store().moderation().non_reciprocal_like_score("g1", upper, peer_.to_base58()), 0.25);
}

TEST_F(SenderQueriesTest, VotersThatAreNotPeerIdsAndLikesOfUnknownMessagesCountAsTheyShould) {
  ASSERT_TRUE(store().moderation().insert_like("l1", "p1", "g1", "not-a-peer-id", 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "a1", "g1", peer_.to_base58(), 0.5, 1, kSig));
  // A like of the peer's on a message that is not stored does not exclude anyone.
  ASSERT_TRUE(store().moderation().insert_like("l3", "gone", "g1", peer_.to_base58(), 0.5, 1, kSig));
  // A like of a message that is not stored is never counted.
  ASSERT_TRUE(store().moderation().insert_like("l4", "gone", "g1", a_.to_base58(), 0.5, 1, kSig));
  // The 0.5 is the like on p1. Its voter text has no byte form, so it cannot match any sender the
  // peer has liked and is counted.
  EXPECT_EQ(*store().moderation().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.5);
}

// Only r1 and r2 concern stored messages of the peer: 0.5 + 0.25 = 0.75, and the latest time is
// 40. The later times 50 and 60 belong to another sender and to a message that is not stored.
// Without reports the last time is an empty optional, not an error.
TEST_F(SenderQueriesTest, ReportsAgainstASenderCountOnlyStoredMessages) {
  EXPECT_EQ(*store().moderation().sum_reports_against_sender("g1", peer_hex()), 0.0);
  EXPECT_FALSE(store().moderation().last_report_against_sender("g1", peer_hex())->has_value());
  ASSERT_TRUE(store().moderation().insert_report("r1", "p1", "g1", "x", 0.5, "", 30, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "p2", "g1", "y", 0.25, "", 40, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r3", "a1", "g1", "y", 1.0, "", 50, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r4", "gone", "g1", "z", 1.0, "", 60, kSig));
  EXPECT_EQ(*store().moderation().sum_reports_against_sender("g1", peer_hex()), 0.75);
  EXPECT_EQ(store().moderation().last_report_against_sender("g1", peer_hex())->value_or(-1), 40);
  EXPECT_EQ(*store().moderation().sum_reports_against_sender("g2", peer_hex()), 0.0);
}

// Counts ignore weight, unlike the sums. In g1 the peer gets the likes l1 and l2, the report r1
// and one media message, p3. The like on a1 and the report on the missing message are left out,
// and p4 counts for g2 only.
TEST_F(SenderQueriesTest, ReceivedCountsCountEachLikeReportAndMediaMessageOnce) {
  EXPECT_EQ(store().moderation().received_counts("g1", peer_hex())->likes, 0);
  add_message({.id = "p3", .sender = peer_.to_bytes(), .media_cid = "c1"});
  add_message({.id = "p4", .group_id = "g2", .sender = peer_.to_bytes(), .media_cid = "c2"});
  // A voter of weight 0 (new to the group) still counts as one like.
  ASSERT_TRUE(store().moderation().insert_like("l1", "p1", "g1", a_.to_base58(), 0.0, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l2", "p3", "g1", b_.to_base58(), 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_like("l3", "a1", "g1", peer_.to_base58(), 0.5, 1, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r1", "p2", "g1", "x", 0.0, "", 30, kSig));
  ASSERT_TRUE(store().moderation().insert_report("r2", "gone", "g1", "x", 1.0, "", 30, kSig));
  auto counts = store().moderation().received_counts("g1", peer_hex());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->likes, 2);
  EXPECT_EQ(counts->reports, 1);
  EXPECT_EQ(counts->media, 1);
  EXPECT_EQ(store().moderation().received_counts("g2", peer_hex())->media, 1);
  // A sender that is not hex matches no message and gives zeros, not an error.
  EXPECT_EQ(store().moderation().received_counts("g1", "not hex")->likes, 0);
}

// The store walks a sender's messages first and looks up their likes and
// reports; the answers must be those of the plain joins in either order. A mixed
// store: three groups that reuse message ids, senders who like and report each
// other (mutual likes among them), votes on messages that are not stored, and a
// voter text that is not a peer id. Weights are eighths, so every sum is exact
// whatever order the rows come in.
TEST_F(ModerationTest, SenderFiguresAgreeWithThePlainJoinsOnAMixedStore) {
  std::vector<crypto::PeerId> peers;
  for (int p = 0; p < 8; ++p) peers.push_back(crypto::PeerId::random());
  const std::vector<std::string> groups = {"g1", "g2", "g3"};
  // Since 3 and 8 share no factor, the 24 messages of a group fall evenly on the eight peers,
  // three each. Adding g shifts the authors, so one id has a different sender in each group: m0
  // belongs to peer 0, 1 and 2. A lookup that forgot the group would give wrong sums.
  auto author = [&](int g, int m) { return (m * 3 + g) % 8; };
  for (int g = 0; g < 3; ++g) {
    for (int m = 0; m < 24; ++m) {
      add_message({.id = fmt::format("m{}", m), .group_id = groups[g], .sender = peers[author(g, m)].to_bytes()});
    }
  }
  int n = 0;
  for (int g = 0; g < 3; ++g) {
    for (int v = 0; v < 8; ++v) {
      // The start depends on voter and group and the step is 3 or 4, so each voter reaches
      // different messages and none twice within a group. Votes therefore are not refused as
      // repeats.
      for (int m = (v + g) % 5; m < 26; m += 3 + v % 2) {  // m24 and m25 are not stored
        // The weights run from 1/8 to 1 and are never 0: voter 3 on m7 gives (10 % 8 + 1) / 8 =
        // 0.375. Any counted report thus makes a sum above 0, which the tally of reported senders
        // relies on.
        const double weight = ((v + m) % 8 + 1) / 8.0;
        const std::string message = fmt::format("m{}", m);
        const std::string voter = v == 7 && m % 2 == 0 ? "not-a-peer-id" : peers[v].to_base58();
        ++n;
        ASSERT_TRUE(store().moderation().insert_like(fmt::format("l{}", n), message, groups[g], voter, weight,
                                                     100 + n, kSig));
        if ((v + m) % 3 == 0) {
          // Multiplying by 37 scatters the times, so the latest report is not simply the last one
          // inserted: n = 13 would give 1481 and n = 14 only 1018.
          ASSERT_TRUE(store().moderation().insert_report(fmt::format("r{}", n), message, groups[g], voter,
                                                         weight, "spam", 1000 + (n * 37) % 500, kSig));
        }
      }
    }
  }
  Connection conn = raw();
  int mutual = 0, reported = 0;
  for (const std::string& g : groups) {
    for (const crypto::PeerId& peer : peers) {
      SCOPED_TRACE(g + " " + peer.to_base58());
      const std::string hex = to_hex(peer.to_bytes());
      // The reference joins on both group and message id. SQLite's hex() yields upper-case digits,
      // so the parameter is raised to match.
      auto sum = query_one<double>(conn,
                                   "SELECT COALESCE(SUM(r.reporter_score), 0.0) FROM reports r "
                                   "INNER JOIN messages m ON r.group_id = m.group_id AND r.message_id = m.id "
                                   "WHERE r.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)",
                                   g, hex);
      // MAX over no rows is NULL, which becomes -1 here and is compared with value_or(-1) below.
      // Real report times start at 1000, so the two cannot be confused.
      auto last = query_one<std::int64_t>(conn,
                                          "SELECT COALESCE(MAX(r.timestamp), -1) FROM reports r "
                                          "INNER JOIN messages m ON r.group_id = m.group_id AND r.message_id = m.id "
                                          "WHERE r.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)",
                                          g, hex);
      auto received = query_list(
          conn,
          "SELECT l.voter_peer_id, l.voter_score FROM likes l "
          "INNER JOIN messages m ON l.group_id = m.group_id AND l.message_id = m.id "
          "WHERE l.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)",
          as_record<std::pair<std::string, double>, std::string, double>, g, hex);
      // These are the senders of whom the peer has liked at least one stored message in this
      // group; votes from them are the ones to leave out.
      auto liked = query_list<std::string>(conn,
                                           "SELECT DISTINCT upper(hex(m.sender_peer_id)) FROM likes l "
                                           "INNER JOIN messages m ON l.group_id = m.group_id AND l.message_id = m.id "
                                           "WHERE l.group_id = ?1 AND l.voter_peer_id = ?2",
                                           g, peer.to_base58());
      ASSERT_TRUE(sum && last && received && liked);
      double likes = 0;
      for (const auto& [voter, weight] : *received) {
        // A voter text that does not parse yields no hex, matches no liked sender and so is
        // counted. A peer that likes its own message, as peer 0 does with m0 in g1, is among the
        // senders it liked, so that vote is left out too.
        auto id = crypto::PeerId::from_text(voter);
        std::string voter_hex = id ? to_hex(id->to_bytes()) : "";
        for (char& c : voter_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::find(liked->begin(), liked->end(), voter_hex) == liked->end()) {
          likes += weight;
        } else {
          ++mutual;
        }
      }
      reported += *sum > 0 ? 1 : 0;
      EXPECT_EQ(*store().moderation().sum_reports_against_sender(g, hex), *sum);
      EXPECT_EQ(store().moderation().last_report_against_sender(g, hex)->value_or(-1), *last);
      EXPECT_EQ(*store().moderation().non_reciprocal_like_score(g, hex, peer.to_base58()), likes);
    }
  }
  // The store has what the comparison needs: mutual likes left out, and senders
  // with reports beside senders without.
  EXPECT_GT(mutual, 0);
  // There are 24 pairs of group and sender. Both bounds together prove that some of them have
  // reports and some have none, so neither outcome goes untested.
  EXPECT_GT(reported, 0);
  EXPECT_LT(reported, 24);
}

}  // namespace
}  // namespace quorbelle::store
