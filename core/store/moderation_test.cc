#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/store/table_test_fixture.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ModerationTest = testing::TableTest;

const Bytes kSig = {1};

TEST(NumberedPlaceholdersTest, Ranges) {
  EXPECT_THAT(numbered_placeholders(2, 4), ElementsAre("?2", "?3", "?4"));
  EXPECT_THAT(numbered_placeholders(3, 3), ElementsAre("?3"));
  EXPECT_TRUE(numbered_placeholders(5, 4).empty());
  EXPECT_TRUE(numbered_placeholders(1, 0).empty());
}

TEST_F(ModerationTest, TombstonesAreReplacedAndPrunedWithTheirLastReport) {
  ASSERT_TRUE(store().save_tombstone("m1", "g1", 2.0, 10));
  ASSERT_TRUE(store().save_tombstone("m1", "g1", 3.0, 20));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM tombstones WHERE weighted_report_sum = 3.0 AND hidden_at = 20"), 1);

  ASSERT_TRUE(store().insert_report("r1", "m1", "g1", "a", 1.0, "", 5, kSig));
  ASSERT_TRUE(store().insert_report("r2", "m1", "g2", "a", 1.0, "", 5, kSig));  // same id, other group
  ASSERT_TRUE(store().save_tombstone("m2", "g1", 1.0, 20));
  EXPECT_EQ(*store().prune_orphan_tombstones(), 1u);  // m2 has no report
  EXPECT_EQ(*store().prune_orphan_tombstones(), 0u);

  ASSERT_TRUE(store().prune_reports_before(6));
  EXPECT_EQ(*store().prune_orphan_tombstones(), 1u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM tombstones"), 0);
}

class ModerationBatchTest : public ModerationTest {
 protected:
  std::map<std::string, ModerationState> batch(const std::vector<std::string>& ids, const std::string& group = "g1") {
    auto result = store().get_moderation_batch(group, ids, "me");
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : std::map<std::string, ModerationState>{};
  }
};

TEST_F(ModerationBatchTest, EmptyRequestGivesEmptyMap) { EXPECT_TRUE(batch({}).empty()); }

TEST_F(ModerationBatchTest, FiguresPerMessageWithDuplicatesAndOtherGroups) {
  ASSERT_TRUE(store().insert_like("l1", "m1", "g1", "me", 0.25, 1, kSig));
  ASSERT_TRUE(store().insert_like("l2", "m1", "g1", "other", 0.5, 1, kSig));
  ASSERT_TRUE(store().insert_report("r1", "m1", "g1", "other", 1.0, "", 1, kSig));
  ASSERT_TRUE(store().insert_report("r2", "m2", "g1", "me", 0.5, "", 1, kSig));
  ASSERT_TRUE(store().save_tombstone("m2", "g1", 0.5, 1));
  // The same message ids in another group must not count here.
  ASSERT_TRUE(store().insert_like("l3", "m1", "g2", "x", 1.0, 1, kSig));
  ASSERT_TRUE(store().insert_like("l4", "m3", "g2", "me", 1.0, 1, kSig));
  ASSERT_TRUE(store().insert_report("r3", "m3", "g2", "me", 1.0, "", 1, kSig));
  ASSERT_TRUE(store().save_tombstone("m3", "g2", 1.0, 1));

  auto states = batch({"m1", "m2", "m1", "m3", "m1"});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states["m1"], (ModerationState{.like_count = 2,
                                           .report_count = 1,
                                           .weighted_sum = 1.0,
                                           .is_tombstoned = false,
                                           .user_liked = true,
                                           .user_reported = false,
                                           .weighted_like_sum = 0.75}));
  EXPECT_EQ(states["m2"], (ModerationState{.report_count = 1, .weighted_sum = 0.5, .is_tombstoned = true,
                                           .user_reported = true}));
  EXPECT_EQ(states["m3"], ModerationState{});

  auto other_group = batch({"m3"}, "g2");
  EXPECT_EQ(other_group["m3"], (ModerationState{.like_count = 1, .report_count = 1, .weighted_sum = 1.0,
                                                 .is_tombstoned = true, .user_liked = true, .user_reported = true,
                                                 .weighted_like_sum = 1.0}));
}

TEST_F(ModerationBatchTest, UnreadableRowsAreSkippedAndTheRestCounted) {
  ASSERT_TRUE(store().insert_like("l1", "m1", "g1", "a", 0.5, 1, kSig));
  // A message id that is not valid UTF-8 cannot be read back as text.
  const std::string broken = "m\xff";
  exec("INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score) "
       "VALUES ('lb', CAST(x'6dff' AS TEXT), 'g1', 'b', 0.5)");
  auto states = batch({"m1", broken});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["m1"].like_count, 1);
  EXPECT_EQ(states[broken], ModerationState{});
}

class SenderQueriesTest : public ModerationTest {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(*store().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.0);
  ASSERT_TRUE(store().insert_like("l1", "p1", "g1", a_.to_base58(), 0.5, 1, kSig));
  ASSERT_TRUE(store().insert_like("l2", "p2", "g1", b_.to_base58(), 0.25, 1, kSig));
  EXPECT_EQ(*store().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.75);

  ASSERT_TRUE(store().insert_like("l3", "a1", "g1", peer_.to_base58(), 0.5, 1, kSig));
  EXPECT_EQ(*store().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.25);
  // The case of peer_hex does not matter.
  std::string upper = peer_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*store().non_reciprocal_like_score("g1", upper, peer_.to_base58()), 0.25);
}

TEST_F(SenderQueriesTest, VotersThatAreNotPeerIdsAndLikesOfUnknownMessagesCountAsTheyShould) {
  ASSERT_TRUE(store().insert_like("l1", "p1", "g1", "not-a-peer-id", 0.5, 1, kSig));
  ASSERT_TRUE(store().insert_like("l2", "a1", "g1", peer_.to_base58(), 0.5, 1, kSig));
  // A like of the peer's on a message that is not stored does not exclude anyone.
  ASSERT_TRUE(store().insert_like("l3", "gone", "g1", peer_.to_base58(), 0.5, 1, kSig));
  // A like of a message that is not stored is never counted.
  ASSERT_TRUE(store().insert_like("l4", "gone", "g1", a_.to_base58(), 0.5, 1, kSig));
  EXPECT_EQ(*store().non_reciprocal_like_score("g1", peer_hex(), peer_.to_base58()), 0.5);
}

TEST_F(SenderQueriesTest, ReportsAgainstASenderCountOnlyStoredMessages) {
  EXPECT_EQ(*store().sum_reports_against_sender("g1", peer_hex()), 0.0);
  EXPECT_FALSE(store().last_report_against_sender("g1", peer_hex())->has_value());
  ASSERT_TRUE(store().insert_report("r1", "p1", "g1", "x", 0.5, "", 30, kSig));
  ASSERT_TRUE(store().insert_report("r2", "p2", "g1", "y", 0.25, "", 40, kSig));
  ASSERT_TRUE(store().insert_report("r3", "a1", "g1", "y", 1.0, "", 50, kSig));
  ASSERT_TRUE(store().insert_report("r4", "gone", "g1", "z", 1.0, "", 60, kSig));
  EXPECT_EQ(*store().sum_reports_against_sender("g1", peer_hex()), 0.75);
  EXPECT_EQ(store().last_report_against_sender("g1", peer_hex())->value_or(-1), 40);
  EXPECT_EQ(*store().sum_reports_against_sender("g2", peer_hex()), 0.0);
}

}  // namespace
}  // namespace quorbelle::store
