/*
 * Checks the media scans and the figures built on them against small stores whose results can be
 * worked out by hand. Rows come from the fixture's add_message and the store's own methods, while
 * raw SQL plants what those don't: a blob where text is expected, which makes the read fail, and
 * fixed times. Such bad rows tell the scans that skip from those that fail. The page, count and
 * per-group tests share one set of rows built in SharedMediaTest::SetUp, so changing a row there
 * shifts several expected values at once.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/table_test_fixture.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using StorageStatsTest = testing::TableTest;

// Two bytes, with letters in the hex form, so that the page test can see lower-case output
// ("ab01"). kPeer, "02", shows that the leading zero is kept.
const Bytes kMe = {0xAB, 0x01};
const Bytes kPeer = {0x02};

TEST_F(StorageStatsTest, AllMediaCidsUniteSharedFilesAndMessagesOnce) {
  ASSERT_TRUE(store().save_shared_file("both", "f", "image/png", 1, ""));
  ASSERT_TRUE(store().save_shared_file("shared", "f", "image/png", 1, ""));
  add_message({.id = "m1", .media_cid = "both"});
  add_message({.id = "m2", .media_cid = "msg"});
  add_message({.id = "m3", .media_cid = "msg"});
  add_message({.id = "m4"});
  auto cids = store().list_all_media_cids();
  ASSERT_TRUE(cids);
  EXPECT_THAT(*cids, UnorderedElementsAre("both", "shared", "msg"));

  // The cid is a blob, which the text read refuses.
  exec("INSERT INTO shared_files (cid) VALUES (x'01')");
  EXPECT_FALSE(store().list_all_media_cids());  // this scan fails on a bad row
}

TEST_F(StorageStatsTest, StoredMessageCidsListEveryReferenceInOrder) {
  // The segment list holds a blank piece in the middle and a trailing comma; neither may turn into
  // a reference. The media type is left out, so the fallback type is expected.
  add_message({.id = "m1", .sender = kPeer, .media_cid = "media", .thumb_cid = "thumb", .hls_init_cid = "init",
               .hls_segment_cids = "s1, , s2,"});
  add_message({.id = "m2", .sender = kMe, .media_cid = "raw"});
  // The cid 'x' is readable and only the type is not. If the scan stored values before checking
  // every column, 'x' would show up in m2 below.
  exec("INSERT INTO messages (id, group_id, media_cid, media_type) VALUES ('bad', 'g1', 'x', x'00')");
  auto refs = store().list_stored_message_cids();
  ASSERT_TRUE(refs);
  std::vector<StoredCidRef> m1, m2;
  // The query sets no order between messages, so the references are split by sender first; only
  // the order within one message is fixed.
  for (const auto& ref : *refs) (ref.sender_peer_id == kPeer ? m1 : m2).push_back(ref);
  EXPECT_THAT(m1, ElementsAre(StoredCidRef{"media", "application/octet-stream", kPeer},
                              StoredCidRef{"thumb", "image/jpeg", kPeer}, StoredCidRef{"init", "video/mp4", kPeer},
                              StoredCidRef{"s1", "video/mp4", kPeer}, StoredCidRef{"s2", "video/mp4", kPeer}));
  EXPECT_THAT(m2, ElementsAre(StoredCidRef{"raw", "application/octet-stream", kMe}));  // the bad row is skipped
}

TEST_F(StorageStatsTest, HlsCidsAreSplitTrimmedAndKeepDuplicates) {
  add_message({.id = "m1", .hls_init_cid = "i1", .hls_segment_cids = "s1, , s2,"});
  // No init piece, and a segment padded with blanks that equals one of m1 after trimming. It must
  // appear a second time, since this list keeps duplicates.
  add_message({.id = "m2", .hls_segment_cids = " s1 "});
  auto cids = store().list_hls_cids();
  ASSERT_TRUE(cids);
  EXPECT_THAT(*cids, UnorderedElementsAre("i1", "s1", "s2", "s1"));
}

TEST_F(StorageStatsTest, MediaAndThumbCidsSkipBadRows) {
  add_message({.id = "m1", .media_cid = "c1", .thumb_cid = "t1"});
  add_message({.id = "m2", .media_cid = "c2"});
  // The thumbnail is the bad column, yet the readable 'c3' has to be missing as well.
  exec("INSERT INTO messages (id, group_id, media_cid, thumb_cid) VALUES ('bad', 'g1', 'c3', x'00')");
  auto cids = store().list_media_and_thumb_cids();
  ASSERT_TRUE(cids);
  EXPECT_EQ(*cids, (std::set<std::string>{"c1", "t1", "c2"}));
}

TEST_F(StorageStatsTest, CidGroupsFailOnABadRowAndGroupMediaSkipsIt) {
  add_message({.id = "m1", .group_id = "g1", .media_cid = "c1"});
  add_message({.id = "m2", .group_id = "g1", .media_cid = "c1"});
  add_message({.id = "m3", .group_id = "g2", .media_cid = "c2"});
  // c1 is posted twice but in the same group, so the expected map doesn't depend on which row is
  // read last.
  EXPECT_EQ(*store().list_media_cid_groups(), (std::map<std::string, std::string>{{"c1", "g1"}, {"c2", "g2"}}));
  EXPECT_THAT(*store().list_group_media_cids("g1"), ElementsAre("c1"));

  // A blob is not equal to '', so the row passes the filter of both queries. The same row then
  // fails one method and is passed over by the other.
  exec("INSERT INTO messages (id, group_id, media_cid) VALUES ('bad', 'g1', x'01')");
  EXPECT_FALSE(store().list_media_cid_groups());
  EXPECT_THAT(*store().list_group_media_cids("g1"), ElementsAre("c1"));
}

TEST_F(StorageStatsTest, OriginMediaTakesTheLargestValuesPerCid) {
  add_message({.id = "m1", .group_id = "ga", .sender = kMe, .media_cid = "c1", .media_type = "video/mp4",
               .media_filename = "a.mp4", .media_size = 10});
  // Same cid with a larger size, filename and group than m1, so each expected maximum comes from
  // this row. m3 has another sender and must not appear.
  add_message({.id = "m2", .group_id = "gb", .sender = kMe, .media_cid = "c1", .media_type = "video/mp4",
               .media_filename = "b.mp4", .media_size = 30});
  add_message({.id = "m3", .sender = kPeer, .media_cid = "c2", .media_size = 5});
  EXPECT_THAT(*store().list_origin_media(kMe), ElementsAre(OriginMedia{"c1", "video/mp4", 30}));
  EXPECT_THAT(*store().list_origin_media_full(kMe),
              ElementsAre(OriginMediaFull{"c1", "video/mp4", 30, "b.mp4", "gb"}));
}

// Fills one store with shared files and messages that overlap, so that each rule of the page and
// count queries decides about at least one row.
class SharedMediaTest : public StorageStatsTest {
 protected:
  void SetUp() override {
    StorageStatsTest::SetUp();
    // Shared files: a playable one, one that is also a message's media, and a
    // non-playable one that a message carries as video.
    ASSERT_TRUE(store().save_shared_file("s_img", "s.png", "image/png", 1, "alb"));
    // The upper-case type shows that the playable test ignores case.
    ASSERT_TRUE(store().save_shared_file("both", "b.png", "IMAGE/PNG", 2, ""));
    ASSERT_TRUE(store().save_shared_file("octet", "o.bin", "application/octet-stream", 3, ""));
    // Times are set by hand so that shared files fall between the messages: 60, then 50 and 40,
    // then 20.
    exec("UPDATE shared_files SET added_at = 50 WHERE cid = 's_img'");
    exec("UPDATE shared_files SET added_at = 40 WHERE cid = 'both'");
    exec("UPDATE shared_files SET added_at = 30 WHERE cid = 'octet'");
    // Gives these cids an entry in the media index, which is what counts as held. s_img gets none
    // and is listed all the same, because shared files are not joined with the index.
    for (const char* cid : {"m_vid", "m_vid2", "both", "octet", "pdf"}) ASSERT_TRUE(store().set_media_path(cid, cid));
    add_message({.id = "1", .group_id = "g1", .sender = kPeer, .timestamp = 60, .media_cid = "m_vid",
                 .media_type = "video/mp4", .media_filename = "v.mp4", .media_size = 7});
    add_message({.id = "2", .group_id = "g1", .sender = kPeer, .timestamp = 60, .media_cid = "m_vid",
                 .media_type = "video/mp4", .media_filename = "v.mp4", .media_size = 7});  // posted twice
    add_message({.id = "3", .group_id = "g2", .sender = kMe, .timestamp = 20, .media_cid = "m_vid2",
                 .media_type = "audio/ogg", .media_size = 9});
    add_message({.id = "4", .group_id = "g1", .timestamp = 10, .media_cid = "both", .media_type = "image/png"});
    // Playable only according to the message. The page over all groups leaves it out because the
    // cid is a shared file; the page of g1 lists it.
    add_message({.id = "5", .group_id = "g1", .timestamp = 5, .media_cid = "octet", .media_type = "video/mp4"});
    add_message({.id = "6", .group_id = "g1", .timestamp = 10, .media_cid = "pdf", .media_type = "application/pdf"});
    // The newest time of all, so it would head the page if the index check were lost.
    add_message({.id = "7", .group_id = "g1", .timestamp = 70, .media_cid = "not_held", .media_type = "image/png"});
  }
};

TEST_F(SharedMediaTest, PageWithoutGroupListsEachPlayableCidOnceNewestFirst) {
  auto page = store().list_shared_media_page(100, 0, "");
  ASSERT_TRUE(page);
  std::vector<std::string> cids;
  for (const auto& row : *page) cids.push_back(row.cid);
  // Times 60, 50, 40 and 20. m_vid was posted twice and appears once.
  EXPECT_THAT(cids, ElementsAre("m_vid", "s_img", "both", "m_vid2"));
  EXPECT_EQ((*page)[0], (SharedMediaRow{"m_vid", "v.mp4", "video/mp4", 7, 60, "g1", "02"}));
  EXPECT_EQ((*page)[1], (SharedMediaRow{"s_img", "s.png", "image/png", 1, 50, "alb", ""}));
  EXPECT_EQ((*page)[3].sender_peer_id, "ab01");
  // Two playable shared files (s_img, both) plus two message cids that aren't shared (m_vid,
  // m_vid2).
  EXPECT_EQ(*store().count_shared_media(""), 4);

  // Skipping two of the four rows leaves "both" and "m_vid2".
  auto second = store().list_shared_media_page(2, 2, "");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].cid, "both");
}

TEST_F(SharedMediaTest, PageOfAGroupListsItsHeldPlayableMedia) {
  auto page = store().list_shared_media_page(100, 0, "g1");
  ASSERT_TRUE(page);
  std::vector<std::string> cids;
  for (const auto& row : *page) cids.push_back(row.cid);
  // Times 60, 10 and 5. The group page keeps cids that are also shared files, while the PDF and
  // the media that isn't held drop out.
  EXPECT_THAT(cids, ElementsAre("m_vid", "both", "octet"));
  EXPECT_EQ(*store().count_shared_media("g1"), 3);
  EXPECT_EQ(*store().count_shared_media("g3"), 0);
}

TEST_F(SharedMediaTest, PageFailsOnABadRow) {
  // The type is valid so that the row passes the filter; the blob filename then fails the read.
  exec("INSERT INTO shared_files (cid, filename, mime_type, added_at) VALUES ('bad', x'00', 'image/png', 1)");
  EXPECT_FALSE(store().list_shared_media_page(100, 0, ""));
}

TEST_F(SharedMediaTest, MediaPerGroupCountsHeldPlayableCids) {
  auto counts = store().count_media_per_group();
  ASSERT_TRUE(counts);
  // g1 has m_vid, both and octet; g2 has m_vid2 alone. The larger count comes first.
  EXPECT_THAT(*counts, ElementsAre(GroupMediaCount{"g1", 3}, GroupMediaCount{"g2", 1}));
}

TEST_F(SharedMediaTest, ForeignBytesCountHeldMediaOfOtherSendersOncePerCid) {
  // m_vid (7, twice) from kPeer; both/octet/pdf have size 0; m_vid2 is mine.
  EXPECT_EQ(store().foreign_media_bytes(kMe), 7);
  // With kPeer as the own id m_vid drops out and m_vid2 adds its 9 bytes.
  EXPECT_EQ(store().foreign_media_bytes(kPeer), 9);
}

TEST_F(StorageStatsTest, ForeignBytesOfAnEmptyStoreAreZero) { EXPECT_EQ(store().foreign_media_bytes(kMe), 0); }

}  // namespace
}  // namespace quorbelle::store
