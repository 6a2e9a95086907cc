/*
 * Checks the per-group figures, the full-history flag and the nerve outbox against a store on a
 * test database. Rows that the store's own methods would not write are planted with raw SQL, and
 * results are read back both through the store and by direct queries. The figures are kept up to
 * date by message writes and can also be recounted from scratch, so several tests compare the two
 * ways and expect the same answer.
 */
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using testing::StoreTest;

// The same clock and unit as the store's time stamps, so the two can be compared directly.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class GroupStateTest : public StoreTest {};

TEST_F(GroupStateTest, RebuildRecountsAndDropsStaleRows) {
  // g1 has wrong figures, g2 has messages but no row, and stale has a row but no messages. The
  // rebuild must give 5 + 7 = 12 for g1, add g2 and drop stale.
  exec("INSERT INTO messages (id, group_id, media_size) VALUES ('a', 'g1', 5), ('b', 'g1', 7), ('c', 'g2', 0);"
       "INSERT INTO group_stats VALUES ('g1', 99, 99), ('stale', 3, 3);");
  EXPECT_EQ(*store_->rebuild_group_stats(), 2);
  EXPECT_EQ(*store_->get_group_stats("g1"), (GroupStats{2, 12}));
  EXPECT_EQ(*store_->get_group_stats("g2"), (GroupStats{1, 0}));
  EXPECT_EQ(*store_->get_group_stats("stale"), (GroupStats{0, 0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_stats"), 2);
}

TEST_F(GroupStateTest, StatsAgreeWithRebuildAfterMixedWrites) {
  for (int i = 0; i < 40; ++i) {
    wire::ChatMessage m;
    m.group_id = i % 3 == 0 ? "a" : "b";
    // Ids 0 to 14 come twice. Id 1 goes to group b both times (i = 1 and 26) with sizes 3 and 78,
    // while id 0 goes first to a and then to b.
    m.id = std::to_string(i % 25);  // some ids come twice
    m.media_size = static_cast<std::uint64_t>(i * 3);
    ASSERT_TRUE(store_->insert_message(m));
    if (i % 7 == 0) {
      // Some deletes hit and some miss: i = 0 removes the message just written, while i = 14 asks
      // group b for id 3, which went to a. A miss must leave the figures alone.
      ASSERT_TRUE(store_->delete_message(m.group_id, std::to_string(i % 11)));
    }
  }
  // Taken before the rebuild, so these are the figures the single writes arrived at; the recount
  // must not change them.
  GroupStats a = *store_->get_group_stats("a");
  GroupStats b = *store_->get_group_stats("b");
  ASSERT_TRUE(store_->rebuild_group_stats());
  EXPECT_EQ(*store_->get_group_stats("a"), a);
  EXPECT_EQ(*store_->get_group_stats("b"), b);
}

// Media sizes come from peers. Claims of 2^62 bytes (or the 2^64 - 16 that a
// signed column stores as a negative number) must not push the running total past
// what SQLite keeps as an integer, or every read of the group's figures fails.
TEST_F(GroupStateTest, ClaimedSizesAreClampedSoTheFiguresStayReadable) {
  const std::uint64_t claims[] = {std::uint64_t{1} << 62, std::uint64_t{1} << 62, 0xFFFFFFFFFFFFFFF0ull, 5};
  int id = 0;
  for (std::uint64_t claim : claims) {
    wire::ChatMessage m;
    m.group_id = "g";
    m.id = std::to_string(id++);
    m.media_size = claim;
    ASSERT_TRUE(store_->insert_message(m));
  }
  auto stats = store_->get_group_stats("g");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->message_count, 4u);
  // The three oversized claims count as the bound each and only the 5 counts as itself.
  EXPECT_EQ(stats->total_size, 3 * kMaxCountedMediaSize + 5);
  EXPECT_EQ(scalar("SELECT typeof(total_size) = 'integer' FROM group_stats"), 1);
  ASSERT_TRUE(store_->rebuild_group_stats());
  // The recount meets the last oversized claim as -16 in the column and must still count it as the
  // bound.
  EXPECT_EQ(*store_->get_group_stats("g"), *stats);
  // The delete must take off the bounded size that was added, not the 2^62 the row claims, or the
  // total would fall too far.
  ASSERT_TRUE(store_->delete_message("g", "0"));
  EXPECT_EQ(store_->get_group_stats("g")->total_size, 2 * kMaxCountedMediaSize + 5);
  // The message itself keeps what it claimed.
  EXPECT_EQ(scalar("SELECT media_size FROM messages WHERE id = '1'"), std::int64_t{1} << 62);

  // A total that an earlier version let overflow into a float reads as the bound
  // and heals with the next write.
  exec("UPDATE group_stats SET total_size = 1.0e19;");
  // 1.0e19 is above the largest signed 64-bit integer, about 9.22e18, so SQLite can hold it only
  // as a float.
  EXPECT_EQ(store_->get_group_stats("g")->total_size, kMaxGroupTotalSize);
  wire::ChatMessage more;
  more.group_id = "g";
  more.id = "more";
  more.media_size = 1;
  ASSERT_TRUE(store_->insert_message(more));
  EXPECT_EQ(scalar("SELECT typeof(total_size) = 'integer' FROM group_stats"), 1);
}

TEST_F(GroupStateTest, FailedRebuildKeepsTheFiguresItHad) {
  // The trigger lets the rebuild's DELETE through and aborts its refill. g2 has no messages, so a
  // finished rebuild would have dropped it; finding it with its old figures shows that the DELETE
  // was rolled back.
  exec("INSERT INTO messages (id, group_id, media_size) VALUES ('a', 'g1', 5);"
       "INSERT INTO group_stats VALUES ('g1', 1, 5), ('g2', 2, 2);"
       "CREATE TRIGGER refuse BEFORE INSERT ON group_stats BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(store_->rebuild_group_stats());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_stats"), 2);
  EXPECT_EQ(*store_->get_group_stats("g2"), (GroupStats{2, 2}));
}

// Goes through the three states: no row, a stored 0 and a stored 1. Marking g twice takes the
// insert path and then the conflict path, and must still leave one row.
TEST_F(GroupStateTest, FullHistoryFlag) {
  EXPECT_TRUE(*store_->needs_full_history_sync("g"));
  exec("INSERT INTO group_sync_state VALUES ('z', 0);");
  EXPECT_TRUE(*store_->needs_full_history_sync("z"));
  ASSERT_TRUE(store_->mark_full_history_synced("z"));
  ASSERT_TRUE(store_->mark_full_history_synced("g"));
  ASSERT_TRUE(store_->mark_full_history_synced("g"));
  EXPECT_FALSE(*store_->needs_full_history_sync("z"));
  EXPECT_FALSE(*store_->needs_full_history_sync("g"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_sync_state WHERE full_history_synced = 1"), 2);
}

TEST_F(GroupStateTest, OutboxQueueOldestFirstAndIdempotent) {
  // Starts with a zero byte, so an envelope handled as C text would come back empty.
  const Bytes envelope = {0x00, 0x08, 0x0B, 0xFF};
  ASSERT_TRUE(store_->nerve_outbox_enqueue("m", "g", envelope));
  ASSERT_TRUE(store_->nerve_outbox_enqueue("m", "g", Bytes{1}));  // already queued: unchanged
  auto pending = store_->nerve_outbox_pending(25);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<OutboxEntry>{{"m", "g", envelope, 0}}));

  // Creation times fall as the number rises, from 1000 for o0 to 971 for o29, so insertion order
  // would give the wrong answer.
  for (int i = 0; i < 30; ++i) {
    exec(fmt::format("INSERT INTO nerve_outbox (msg_id, group_id, envelope, created_at) VALUES ('o{}', 'g', x'', {});",
                     i, 1000 - i));
  }
  // The 25 oldest run from o29 (971) to o5 (995). The limit cuts off o4 to o0 and m, which carries
  // the current time.
  auto oldest = *store_->nerve_outbox_pending(25);
  ASSERT_EQ(oldest.size(), 25u);
  EXPECT_EQ(oldest.front().msg_id, "o29");
  EXPECT_EQ(oldest.back().msg_id, "o5");
  EXPECT_EQ(store_->nerve_outbox_pending(-1)->size(), 31u);

  // The time before and the time after bracket the stamp, so the check holds even if the second
  // changes in between.
  const std::int64_t before = now();
  ASSERT_TRUE(store_->nerve_outbox_mark_attempt("m"));
  ASSERT_TRUE(store_->nerve_outbox_mark_attempt("m"));
  ASSERT_TRUE(store_->nerve_outbox_mark_attempt("missing"));
  EXPECT_EQ(scalar("SELECT attempts FROM nerve_outbox WHERE msg_id = 'm'"), 2);
  auto last = scalar("SELECT last_attempt FROM nerve_outbox WHERE msg_id = 'm'");
  EXPECT_GE(last, before);
  EXPECT_LE(last, now());

  ASSERT_TRUE(store_->nerve_outbox_remove("m"));
  // The second removal finds no row and must still succeed.
  ASSERT_TRUE(store_->nerve_outbox_remove("m"));
  EXPECT_EQ(store_->nerve_outbox_pending(-1)->size(), 30u);
}

TEST_F(GroupStateTest, OutboxRowOfWrongClassFailsTheWholeRead) {
  // The envelope of 'bad' is stored as text instead of a blob. The read must fail as a whole, not
  // return 'ok' alone.
  exec("INSERT INTO nerve_outbox (msg_id, group_id, envelope) VALUES ('ok', 'g', x'01'), ('bad', 'g', 'text');");
  EXPECT_FALSE(store_->nerve_outbox_pending(-1));
}

}  // namespace
}  // namespace quorbelle::store
