/*
 * Imports small blocklists into the test fixture's store and checks what is stored, listed, looked
 * up and counted afterwards. Failures are provoked with raw SQL: a trigger that refuses one row, a
 * dropped table and a value of the wrong type. Where order matters, added_at is overwritten
 * between imports, because imports within one second would otherwise tie.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using wire::BlocklistEntry;
using BlocklistTest = testing::StoreTest;

// A row is identified by hash and type together: h1 stands twice in the first import, as sha256
// and as phash, and both stay.
TEST_F(BlocklistTest, ImportAddsAndReplacesByHashAndType) {
  const std::vector<BlocklistEntry> first = {
      {"h1", "sha256", "spam"}, {"h1", "phash", "spam"}, {"h2", "sha256", "abuse"}};
  EXPECT_EQ(*store().blocklist().import_remote_blocklist(first), 3u);
  // Moves the first import well into the past, so the second one sorts after it.
  exec("UPDATE blocked_hashes SET added_at = 10");
  const std::vector<BlocklistEntry> second = {{"h2", "sha256", "other"}, {"h3", "phash", "x"}};
  // Two entries are written though only h3 adds a row; h2 is replaced.
  EXPECT_EQ(*store().blocklist().import_remote_blocklist(second), 2u);

  // 3 rows from the first import plus 2 written, less the 1 replaced, make 4.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blocked_hashes"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blocked_hashes WHERE source = 'remote_blocklist'"), 4);
  auto listed = store().blocklist().list_blocked_hashes();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  // Rows of the earlier import come first; h2 was replaced by the second one.
  EXPECT_THAT(std::vector<BlocklistEntry>(listed->begin(), listed->begin() + 2),
              UnorderedElementsAre(BlocklistEntry{"h1", "sha256", "spam"}, BlocklistEntry{"h1", "phash", "spam"}));
  // Compared without order, since the rows of one import share their added_at.
  EXPECT_THAT(std::vector<BlocklistEntry>(listed->begin() + 2, listed->end()),
              UnorderedElementsAre(BlocklistEntry{"h2", "sha256", "other"}, BlocklistEntry{"h3", "phash", "x"}));

  // An import without entries succeeds with 0 and is not an error.
  const std::vector<BlocklistEntry> none;
  EXPECT_EQ(*store().blocklist().import_remote_blocklist(none), 0u);
}

TEST_F(BlocklistTest, ImportThatFailsPartWayLeavesNothing) {
  const std::vector<BlocklistEntry> kept = {{"old", "sha256", "c"}};
  ASSERT_TRUE(store().blocklist().import_remote_blocklist(kept));
  // The trigger refuses h3, the last of three entries, so h1 and h2 have already been inserted
  // when the import fails.
  exec("CREATE TRIGGER refuse_h3 BEFORE INSERT ON blocked_hashes WHEN new.hash = 'h3' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<BlocklistEntry> entries = {{"h1", "sha256", "c"}, {"h2", "sha256", "c"}, {"h3", "sha256", "c"}};
  auto imported = store().blocklist().import_remote_blocklist(entries);
  ASSERT_FALSE(imported);
  EXPECT_THAT(imported.error().message(), ::testing::HasSubstr("refused"));
  // h1 and h2 were rolled back with the failed import, while the row of the earlier, finished
  // import stayed.
  EXPECT_THAT(*store().blocklist().list_blocked_hashes(), ElementsAre(BlocklistEntry{"old", "sha256", "c"}));
  // The write connection is out of the failed transaction.
  const std::vector<BlocklistEntry> later = {{"h1", "sha256", "c"}};
  // A transaction left open would make this next write fail.
  EXPECT_EQ(*store().blocklist().import_remote_blocklist(later), 1u);
}

TEST_F(BlocklistTest, Sha256LookupIgnoresOtherHashTypes) {
  const std::vector<BlocklistEntry> entries = {{"p", "phash", "c"}, {"s", "sha256", "c"}};
  ASSERT_TRUE(store().blocklist().import_remote_blocklist(entries));
  EXPECT_TRUE(*store().blocklist().is_sha256_blocked("s"));
  // "p" is stored, but as phash, so the lookup must not find it.
  EXPECT_FALSE(*store().blocklist().is_sha256_blocked("p"));
  EXPECT_FALSE(*store().blocklist().is_sha256_blocked("none"));
  EXPECT_EQ(store().blocklist().count_blocked_hashes("sha256"), 1);
  EXPECT_EQ(store().blocklist().count_blocked_hashes("phash"), 1);
  // A type without rows counts 0.
  EXPECT_EQ(store().blocklist().count_blocked_hashes("md5"), 0);
}

// The filter asks before it lets media in; a lookup that failed is no answer.
TEST_F(BlocklistTest, FailedLookupIsAnErrorNotAClearance) {
  // Without its table the SELECT cannot run, which makes the lookup itself fail instead of finding
  // no row.
  exec("DROP TABLE blocked_hashes");
  auto blocked = store().blocklist().is_sha256_blocked("s");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("no such table"), std::string::npos) << blocked.error().message();
}

TEST_F(BlocklistTest, ListingFailsWholeOnAnUnreadableRow) {
  // The blob stays a blob in the category column and cannot be read as a string, so the listing
  // returns an error instead of leaving the row out.
  exec("INSERT INTO blocked_hashes (hash, hash_type, category) VALUES ('h', 'sha256', x'00')");
  EXPECT_FALSE(store().blocklist().list_blocked_hashes());
}

TEST_F(BlocklistTest, EventsAreRecordedAndCounted) {
  EXPECT_EQ(store().blocklist().count_blocked_events(), 0);
  // The first event repeats the cid as the matched hash; the second has a hash of its own, so the
  // query below can tell the two columns apart.
  ASSERT_TRUE(store().blocklist().record_blocked_event("cid", "cid", "sha256", "blocked", "scan_existing"));
  ASSERT_TRUE(store().blocklist().record_blocked_event("cid2", "ph", "phash", "blocked", "download"));
  EXPECT_EQ(store().blocklist().count_blocked_events(), 2);
  // Checks the stored columns of the first event; its time comes from the clock, so it is only
  // required to be positive.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blocked_events WHERE source_context = 'scan_existing' "
                       "AND hash_matched = 'cid' AND blocked_at > 0"),
            1);
}

}  // namespace
}  // namespace quorbelle::store
