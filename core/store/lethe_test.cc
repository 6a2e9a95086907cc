/*
 * Exercises the fragment and confirmation tables against a real store, reached through
 * `store().lethe()` and the free batch lookup `has_lethe_fragments`. Rows come in through the
 * public calls or, where a test needs exact times, through raw SQL, and the outcome is read from
 * the returned value and often from a direct count of the table. Two helpers walk a shard page by
 * page, one by whole seconds and one by (second, cid), so that paging is judged on the whole
 * listing. Failures are provoked by dropping a table or by a trigger that aborts a chosen delete.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/batch_lookups.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class LetheTest : public testing::StoreTest {
 protected:
  // A fragment row with chosen times (the store itself always writes "now").
  void add_fragment(const std::string& cid, std::int64_t size, std::int64_t stored_at, const std::string& prefix = "a",
                    int bits = 4) {
    // The values are pasted into the SQL unescaped, so a cid or prefix must not hold a quote. Both
    // times get `stored_at`, which makes the eviction order follow that argument too.
    exec("INSERT INTO lethe_fragments (cid, size, stored_at, last_served_at, shard_prefix, shard_bits) VALUES ('" +
         cid + "', " + std::to_string(size) + ", " + std::to_string(stored_at) + ", " + std::to_string(stored_at) +
         ", '" + prefix + "', " + std::to_string(bits) + ")");
  }
};

TEST_F(LetheTest, SavingReplacesTheRowWithFreshTimesAndNoHits) {
  ASSERT_TRUE(store().lethe().save_lethe_fragment("c1", "video/mp4", 100, "ab", 8));
  // Ages the row first: two saves within one second would otherwise carry equal times, and kept
  // times could not be told from fresh ones.
  exec("UPDATE lethe_fragments SET stored_at = 1, last_served_at = 2, hit_count = 5");
  ASSERT_TRUE(store().lethe().save_lethe_fragment("c1", "image/png", 50, "ab", 8));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_fragments WHERE cid = 'c1' AND size = 50 AND hit_count = 0 "
                       "AND stored_at > 1000 AND stored_at = last_served_at AND mime_type = 'image/png'"),
            1);
  // The star reads the flag itself. Without it the check would only ask whether the query
  // succeeded, which is what the checks after the table is dropped rely on.
  EXPECT_TRUE(*store().lethe().has_lethe_fragment("c1"));
  EXPECT_FALSE(*store().lethe().has_lethe_fragment("c2"));
  EXPECT_EQ(*store().lethe().lethe_fragment_stats(), (LetheFragmentStats{1, 50}));
  // Many at once: one flag per asked cid, in order, repeats and all.
  const std::vector<std::string> asked = {"c2", "c1", "", "c1", "C1"};
  // "C1" is not found although "c1" is stored, so cids compare case-sensitively.
  EXPECT_EQ(*has_lethe_fragments(store().database(), asked), (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(*has_lethe_fragments(store().database(), {}), std::vector<bool>{});
  exec("DROP TABLE lethe_fragments");
  EXPECT_FALSE(store().lethe().has_lethe_fragment("c1"));  // an error, not "not stored"
  EXPECT_FALSE(has_lethe_fragments(store().database(), asked));
}

TEST_F(LetheTest, StatsOfAnEmptyTableAreZero) {
  // In SQL a plain SUM over no rows is NULL, so the empty table is a case of its own.
  EXPECT_EQ(*store().lethe().lethe_fragment_stats(), (LetheFragmentStats{0, 0}));
}

TEST_F(LetheTest, ListAllFailsOnShardBitsOutOfRange) {
  add_fragment("c1", 1, 1, "p", 255);
  EXPECT_THAT(*store().lethe().lethe_list_all(), ElementsAre(LetheFragmentRef{"c1", "p", 255}));
  // 255 is the most the 8-bit `shard_bits` can hold; 256 would wrap to 0 if simply narrowed. One
  // such row fails the whole listing, c1 included.
  add_fragment("c2", 1, 1, "p", 256);
  EXPECT_FALSE(store().lethe().lethe_list_all());
}

TEST_F(LetheTest, ShardPageListsOldestFirstAndResumesAfterTheLastSecond) {
  add_fragment("x5", 1, 5);
  add_fragment("x6", 1, 6);
  add_fragment("x9", 1, 9);
  // Both decoys sit at second 7, between x6 and x9, so a query that ignored the prefix or the bit
  // count would list one of them on the second page.
  add_fragment("other_shard", 1, 7, "b");
  add_fragment("other_bits", 1, 7, "a", 5);
  auto first = store().lethe().list_shard_fragments_since("a", 4, 0, 2);
  ASSERT_TRUE(first);
  EXPECT_THAT(first->cids, ElementsAre("x5", "x6"));
  // The last listed row is at second 6, so the next page starts at 6 + 1 = 7, not at x9's second.
  EXPECT_EQ(first->next_since, 7);
  EXPECT_TRUE(first->has_more);
  auto second = store().lethe().list_shard_fragments_since("a", 4, first->next_since, 2);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->cids, ElementsAre("x9"));
  EXPECT_FALSE(second->has_more);

  auto none = store().lethe().list_shard_fragments_since("a", 4, 10, 2);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->cids, IsEmpty());
  // With nothing to list, `next_since` stays at the `since` passed in.
  EXPECT_EQ(none->next_since, 10);
  EXPECT_FALSE(none->has_more);
}

// Pages through a whole shard the way a remote requester does (by whole
// seconds), and returns every id listed, in listing order.
std::vector<std::string> walk(Store& store, std::uint32_t limit, int max_pages = 100) {
  std::vector<std::string> seen;
  std::int64_t cursor = 0;
  for (int page_no = 0; page_no < max_pages; ++page_no) {
    auto page = store.lethe().list_shard_fragments_since("a", 4, cursor, limit);
    // ASSERT macros return void and cannot be used in a function that returns a vector, so the
    // failure is recorded here and the loop is left by hand.
    EXPECT_TRUE(page);
    if (!page) break;
    EXPECT_LE(page->cids.size(), limit);
    seen.insert(seen.end(), page->cids.begin(), page->cids.end());
    // Only `has_more` ends the walk; a page shorter than the limit may just have stopped ahead of
    // a second it could not hold whole.
    if (!page->has_more) break;
    EXPECT_GT(page->next_since, cursor) << "cursor must advance";
    if (page->next_since <= cursor) break;
    cursor = page->next_since;
  }
  return seen;
}

TEST_F(LetheTest, ShardPagingNeverRepeatsRowsThatShareASecond) {
  // Seven rows at second 100, two at 101, one at 102; pages of three split
  // second 100 in a plain stored_at cursor.
  for (int i = 0; i < 7; ++i) add_fragment("s100_" + std::to_string(i), 1, 100);
  add_fragment("s101_0", 1, 101);
  add_fragment("s101_1", 1, 101);
  add_fragment("s102_0", 1, 102);
  add_fragment("s099_0", 1, 99);
  add_fragment("s099_1", 1, 99);
  const std::map<int, std::size_t> rows_per_second = {{99, 2}, {100, 7}, {101, 2}, {102, 1}};
  // With limit 3 the first page holds just the two rows of second 99, as a third would split
  // second 100. The next holds three of the seven rows at 100 and moves on to 101, and the last
  // holds the two at 101 and the one at 102.
  for (std::uint32_t limit : {1u, 2u, 3u, 8u, 9u, 50u}) {
    std::vector<std::string> seen = walk(store(), limit);
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "a row was listed twice with limit " << limit;
    std::map<int, std::size_t> listed;
    // Characters 1 to 3 of the cid are its second: "s099_1" gives "099", which stoi reads as
    // decimal 99.
    for (const std::string& cid : unique) ++listed[std::stoi(cid.substr(1, 3))];
    // A second holds together on one page; only a second that alone holds more
    // rows than the limit is cut to its first `limit` rows.
    for (const auto& [second, count] : rows_per_second) {
      EXPECT_EQ(listed[second], std::min<std::size_t>(count, limit)) << "second " << second << ", limit " << limit;
    }
  }
}

TEST_F(LetheTest, ShardPageOfOneCrowdedSecondStillAdvances) {
  for (int i = 0; i < 5; ++i) add_fragment("c" + std::to_string(i), 1, 50);
  auto page = store().lethe().list_shard_fragments_since("a", 4, 50, 2);
  ASSERT_TRUE(page);
  EXPECT_THAT(page->cids, ElementsAre("c0", "c1"));
  // c2 to c4 are passed over here. Staying at 50 would return c0 and c1 again on every call.
  EXPECT_EQ(page->next_since, 51);
}

// Pages through a shard with the (second, cid) cursor.
std::vector<std::string> walk_cursor(Store& store, std::uint32_t limit) {
  std::vector<std::string> seen;
  std::optional<ShardCursor> cursor = ShardCursor{0, ""};
  // A missing cursor ends the walk. The bound stops one that stands still, and leaves room for the
  // 262 pages that limit 1 needs below.
  for (int page_no = 0; cursor && page_no < 1000; ++page_no) {
    auto page = store.lethe().list_shard_fragment_page("a", 4, *cursor, limit);
    EXPECT_TRUE(page);
    if (!page) break;
    EXPECT_LE(page->cids.size(), limit);
    seen.insert(seen.end(), page->cids.begin(), page->cids.end());
    if (limit == 0) break;
    cursor = page->next;
  }
  return seen;
}

TEST_F(LetheTest, CursorPagingListsEveryRowOnceHoweverManyShareASecond) {
  // 260 rows in one second: a listing by whole seconds with pages of 150 cannot
  // get past that second without leaving 110 of them out.
  std::vector<std::string> expected;
  add_fragment("early", 1, 99);
  expected.push_back("early");
  for (int i = 0; i < 260; ++i) {
    // 37 and 260 share no factor, so the product runs through all of 0 to 259 once. Padding to
    // three digits makes text order equal number order.
    std::string cid = fmt::format("c{:03}", (i * 37) % 260);  // stored out of cid order
    add_fragment(cid, 1, 100);
  }
  for (int i = 0; i < 260; ++i) expected.push_back(fmt::format("c{:03}", i));
  add_fragment("late", 1, 101);
  expected.push_back("late");
  add_fragment("other", 1, 100, "b");
  // The shard holds 1 + 260 + 1 = 262 rows: 261 leaves a single row for a second page, 262 fits
  // exactly, and the smaller limits cut inside second 100.
  for (std::uint32_t limit : {1u, 7u, 150u, 261u, 262u, 1000u}) {
    EXPECT_EQ(walk_cursor(store(), limit), expected) << "limit " << limit;
  }
  // The cursor names the first row still to be listed, so c259 itself is included. Two rows remain
  // and fill the page exactly, yet `next` is absent instead of leading to an empty page.
  auto last = store().lethe().list_shard_fragment_page("a", 4, ShardCursor{100, "c259"}, 2);
  ASSERT_TRUE(last);
  EXPECT_THAT(last->cids, ElementsAre("c259", "late"));
  EXPECT_EQ(last->next, std::nullopt);
  auto empty = store().lethe().list_shard_fragment_page("a", 4, ShardCursor{0, ""}, 0);
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->cids, IsEmpty());
  EXPECT_EQ(empty->next, (std::optional<ShardCursor>(ShardCursor{99, "early"})));
}

TEST_F(LetheTest, DeletingFragmentsCountsRows) {
  add_fragment("c1", 1, 1);
  add_fragment("c2", 1, 1);
  const std::vector<std::string> none;
  EXPECT_EQ(*store().lethe().delete_lethe_fragment(none), 0u);
  const std::vector<std::string> cids = {"c1", "missing", "c2", "c1"};
  // The result counts rows deleted, not cids asked for: c1 and c2 give 2, while the missing cid
  // and the repeated c1 add nothing.
  EXPECT_EQ(*store().lethe().delete_lethe_fragment(cids), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_fragments"), 0);
}

TEST_F(LetheTest, EvictionRemovesLeastRecentlyServedUntilUnderTheCap) {
  struct Case {
    std::uint64_t cap;
    std::vector<std::string> removed;
  };
  // The sizes add up to 220. Removing A leaves 120 and removing B as well leaves 70, so caps 220,
  // 120 and 70 show that a total equal to the cap is enough, and 71 that 120 is still too much.
  const std::vector<Case> cases = {
      {150, {"A"}}, {220, {}}, {1000, {}}, {0, {"A", "B", "C"}}, {71, {"A", "B"}}, {120, {"A"}}, {70, {"A", "B"}}};
  for (const Case& c : cases) {
    exec("DELETE FROM lethe_fragments");
    // B goes in before A, so removal in insertion order would not pass for removal by time served.
    add_fragment("B", 50, 20);
    add_fragment("A", 100, 10);
    add_fragment("C", 70, 30);
    auto eviction = store().lethe().evict_lethe_lru(c.cap);
    ASSERT_TRUE(eviction) << c.cap;
    EXPECT_EQ(*eviction, c.removed) << "cap " << c.cap;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_fragments"), static_cast<std::int64_t>(3 - c.removed.size()));
  }
}

// One transaction: a pass that fails part way removes nothing, so no file is
// deleted for a row that stays and no row stays for a file that is gone.
TEST_F(LetheTest, FailedEvictionRemovesNothing) {
  add_fragment("A", 100, 10);
  add_fragment("B", 50, 20);
  add_fragment("C", 70, 30);
  // A was served before B, so its turn comes before the delete that aborts; the final count of 3
  // shows that A is still there as well.
  exec("CREATE TRIGGER keep_b BEFORE DELETE ON lethe_fragments WHEN old.cid = 'B' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto eviction = store().lethe().evict_lethe_lru(0);
  ASSERT_FALSE(eviction);
  EXPECT_THAT(eviction.error().message(), ::testing::HasSubstr("disk says no"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_fragments"), 3);
}

TEST_F(LetheTest, ConfirmationsUpsertExpireAndList) {
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "x", 100));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "x", 500));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p2", "x", 50));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p2", "y", 400));
  EXPECT_EQ(scalar("SELECT last_confirmed FROM lethe_confirmations WHERE peer_id = 'p1'"), 500);

  // The cutoff is 600 - 200 = 400 and y was confirmed at exactly 400, so the bound is inclusive.
  EXPECT_THAT(*store().lethe().list_confirmed_cids_since(600, 200), UnorderedElementsAre("x", "y"));
  EXPECT_THAT(*store().lethe().list_confirmed_cids_since(600, 150), ElementsAre("x"));
  // Both peers' confirmations of x now fall inside the window, yet x is listed once.
  EXPECT_THAT(*store().lethe().list_confirmed_cids_since(600, 10'000), UnorderedElementsAre("x", "y"));

  // A window longer than "now" keeps everything.
  EXPECT_EQ(store().lethe().expire_lethe_confirmations(1000, 604'800)->size(), 3u);
  // Expiry returns the rows that remain, not those it removed: p2's confirmations at 50 and 400
  // go, and p1's at 500 stays.
  auto left = store().lethe().expire_lethe_confirmations(600, 150);  // cutoff 450
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ElementsAre(LetheConfirmation{"p1", "x"}));

  ASSERT_TRUE(store().lethe().delete_lethe_confirmation("p1", "x"));
  // Deleting a confirmation that is already gone still succeeds.
  ASSERT_TRUE(store().lethe().delete_lethe_confirmation("p1", "x"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_confirmations"), 0);
}

TEST_F(LetheTest, RetentionDeletesEveryPeersConfirmationsOfStaleCids) {
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "x", 1));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p2", "x", 1));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "y", 1));
  EXPECT_EQ(*store().lethe().retain_lethe_confirmations({"x", "y"}), 0u);
  // The argument is the set of cids to keep. The count is in rows, so x gives 2, one for each
  // peer.
  EXPECT_EQ(*store().lethe().retain_lethe_confirmations({"y"}), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_confirmations WHERE cid = 'y'"), 1);
}

TEST_F(LetheTest, RetentionRollsBackWhenADeleteFails) {
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "x", 1));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "y", 1));
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p1", "z", 1));
  exec("CREATE TRIGGER keep_y BEFORE DELETE ON lethe_confirmations WHEN old.cid = 'y' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // An empty keep set makes every row due for deletion, and the trigger refuses y. All three must
  // remain, whichever was tried first.
  EXPECT_FALSE(store().lethe().retain_lethe_confirmations({}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lethe_confirmations"), 3);
  // The write connection is usable again afterwards.
  ASSERT_TRUE(store().lethe().upsert_lethe_confirmation("p2", "x", 1));
}

}  // namespace
}  // namespace quorbelle::store
