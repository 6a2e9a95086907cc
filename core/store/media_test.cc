/*
 * Exercises the store's media lookups, its HLS segment table and its storage listings against the
 * store that the fixture opens. Valid rows go in through store calls and add_message; exec plants
 * rows with a blob or text in the wrong column, which separates the lookups that skip a bad row
 * from those that fail on it. Several calls wrap an optional in a result, so a failed query and a
 * missing row are checked apart. SharedMediaTest loads one data set in SetUp, and the expected
 * orders and counts of its tests depend on those rows.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/batch_lookups.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using MediaIndexTest = testing::StoreTest;

TEST_F(MediaIndexTest, PathIsAbsentUntilSetAndTheLastSetWins) {
  auto missing = store().media().get_media_path("c1");
  // The outer result tells whether the query ran and the inner optional whether there is a row, so
  // the outer one is asserted before it is dereferenced.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store().media().set_media_path("c1", "g/first"));
  ASSERT_TRUE(store().media().set_media_path("c1", "g/second"));
  auto path = store().media().get_media_path("c1");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->value_or(""), "g/second");

  ASSERT_TRUE(store().media().delete_media_path("c1"));
  ASSERT_TRUE(store().media().delete_media_path("c1"));  // a missing row is no error
  EXPECT_FALSE(store().media().get_media_path("c1")->has_value());

  // Many at once: one entry per asked cid, in order.
  ASSERT_TRUE(store().media().set_media_path("c2", "g/two"));
  // An empty path is still a stored row: c3 has to come back as "", while the deleted c1 comes
  // back as nullopt.
  ASSERT_TRUE(store().media().set_media_path("c3", ""));
  // c2 is asked twice and answered twice, so a caller can pair answers with its cids by position.
  const std::vector<std::string> asked = {"c1", "c2", "c3", "c2"};
  EXPECT_EQ(*get_media_paths(store().database(), asked),
            (std::vector<std::optional<std::string>>{std::nullopt, "g/two", "", "g/two"}));
  EXPECT_TRUE(get_media_paths(store().database(), {})->empty());
}

// SQLite can hold a blob in a column meant for text. The listing drops such a row and still
// succeeds, so one bad row does not hide the others.
TEST_F(MediaIndexTest, ListingSkipsRowsThatAreNotText) {
  ASSERT_TRUE(store().media().set_media_path("c1", "a/c1"));
  // The x'..' literal makes the cid a blob; the next insert does the same to the path, so each
  // column is tried on its own.
  exec("INSERT INTO media_index (cid, relative_path) VALUES (x'0102', 'a/blob')");
  exec("INSERT INTO media_index (cid, relative_path) VALUES ('c3', x'00')");
  ASSERT_TRUE(store().media().set_media_path("c4", "a/c4"));
  auto listed = store().media().list_media_index();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, UnorderedElementsAre(std::pair<std::string, std::string>("c1", "a/c1"),
                                            std::pair<std::string, std::string>("c4", "a/c4")));
}

TEST_F(MediaIndexTest, PrefixRewriteReplacesOnlyTheLeadingFolder) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"abc/f1", "g_abc/f1"},
      {"abcd/f2", "abcd/f2"},          // another folder that starts the same way
      {"x/abc/f3", "x/abc/f3"},        // the folder deeper in a path
      {"abc/abc/f4", "g_abc/abc/f4"},  // a file in a sub-folder of the same name
      {"ABC/f5", "ABC/f5"},            // another case is another folder
      {"abc", "abc"},                  // the folder name without a separator
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The position in the table becomes the cid ("c0" to "c5"), which is how the second loop finds
    // the row for its case.
    ASSERT_TRUE(store().media().set_media_path("c" + std::to_string(i), cases[i].before));
  }
  auto changed = store().media().rewrite_media_path_prefix("abc", "g_abc");
  ASSERT_TRUE(changed);
  // The result counts rewritten rows: "abc/f1" and "abc/abc/f4". The second keeps its inner "abc",
  // since only the leading folder is replaced.
  EXPECT_EQ(*changed, 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // No expected path is empty, so a missing row read as "" fails here too, and the streamed path
    // names the case.
    EXPECT_EQ(store().media().get_media_path("c" + std::to_string(i))->value_or(""), cases[i].after) << cases[i].before;
  }
}

TEST_F(MediaIndexTest, PrefixRewriteTakesWildcardsLiterally) {
  ASSERT_TRUE(store().media().set_media_path("c1", "a_c/f"));
  ASSERT_TRUE(store().media().set_media_path("c2", "abc/f"));
  ASSERT_TRUE(store().media().set_media_path("c3", "50%/f"));
  ASSERT_TRUE(store().media().set_media_path("c4", "50x/f"));
  // As a LIKE pattern "a_c" would also match "abc/f" and the count would be 2; the expected 1
  // shows that the underscore stands for itself.
  EXPECT_EQ(*store().media().rewrite_media_path_prefix("a_c", "n"), 1);
  // The percent sign gets the same check: as a wildcard it would let "50%/" take in "50x/f" as
  // well.
  EXPECT_EQ(*store().media().rewrite_media_path_prefix("50%", "m"), 1);
  EXPECT_EQ(store().media().get_media_path("c1")->value_or(""), "n/f");
  EXPECT_EQ(store().media().get_media_path("c2")->value_or(""), "abc/f");
  EXPECT_EQ(store().media().get_media_path("c3")->value_or(""), "m/f");
  EXPECT_EQ(store().media().get_media_path("c4")->value_or(""), "50x/f");
}

TEST_F(MediaIndexTest, MediaInfoAndOriginComeFromMessagesOnly) {
  add_message({.id = "m1", .group_id = "g7", .media_cid = "c1", .media_type = "image/png",
               .media_filename = "cat.png", .media_size = 42});
  auto info = store().media().get_media_info("c1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (MediaInfo{"cat.png", "image/png", 42}));
  auto origin = store().media().get_media_origin("c1");
  ASSERT_TRUE(origin.has_value());
  // The order of fields differs from MediaInfo: here the group stands between filename and type.
  EXPECT_EQ(*origin, (MediaOrigin{"cat.png", "g7", "image/png"}));

  // Known only as a shared file: no message, so no answer.
  ASSERT_TRUE(store().albums().save_shared_file("c2", "dog.png", "image/png", 5, ""));
  EXPECT_FALSE(store().media().get_media_info("c2").has_value());
  EXPECT_FALSE(store().media().get_media_origin("c2").has_value());
}

// The blob in media_type makes the row unreadable, and both lookups then answer as if no message
// carried the cid. A caller therefore can't read absence as proof that there is no row.
TEST_F(MediaIndexTest, MediaInfoOfAnUnreadableRowIsAbsent) {
  exec("INSERT INTO messages (id, group_id, media_cid, media_type, media_size) VALUES ('m', 'g', 'c', x'00', 1)");
  EXPECT_FALSE(store().media().get_media_info("c").has_value());
  EXPECT_FALSE(store().media().get_media_origin("c").has_value());
}

// Both messages carry c1. The first has no manifest and must neither answer with an empty string
// nor hide the manifest of the second.
TEST_F(MediaIndexTest, HlsManifestSkipsMessagesWithoutOne) {
  add_message({.id = "m1", .media_cid = "c1"});
  EXPECT_FALSE(store().media().get_hls_manifest("c1")->has_value());
  add_message({.id = "m2", .media_cid = "c1", .hls_manifest = "#EXTM3U"});
  EXPECT_EQ(store().media().get_hls_manifest("c1")->value_or(""), "#EXTM3U");
}

// Builds a video message with just the fields the segment tests need. The upsert conflicts on
// group and id together, so calling this again with the same id and group yields a copy of the
// stored message, while another group yields a separate one.
wire::ChatMessage video(std::string id, std::string media, std::vector<std::string> segments,
                        std::string group = "g1") {
  wire::ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.media_cid = std::move(media);
  m.media_type = "video/mp4";
  m.hls_segment_cids = std::move(segments);
  return m;
}

TEST_F(MediaIndexTest, FindsTheMediaOfAnHlsSegment) {
  wire::ChatMessage first = video("m1", "video1", {"a", "b", "c"});
  // The init cid is not part of the segment list, yet the lookup has to lead from it to the video
  // as well.
  first.hls_init_cid = "init1";
  ASSERT_TRUE(store().messages().insert_message(first));
  ASSERT_TRUE(store().messages().insert_message(video("m2", "video2", {"solo"})));
  // Covers the first, middle and last place in a list, a list of one, and the init cid.
  const std::vector<std::pair<std::string, std::string>> found = {
      {"init1", "video1"}, {"a", "video1"}, {"b", "video1"}, {"c", "video1"}, {"solo", "video2"}};
  for (const auto& [segment, media] : found) {
    auto result = store().media().find_media_by_hls_cid(segment);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value_or("<none>"), media) << segment;
  }
  // None of these is a whole segment cid. "ab" runs two neighbours together, "%", "_" and "a%"
  // would match under LIKE, and "" must not match the empty init cid of m2.
  for (std::string_view segment : {"ab", "%", "_", "a%", "x", ""}) {
    auto result = store().media().find_media_by_hls_cid(segment);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value()) << segment;
  }
}

// The segments follow every write of the lists that name them.
TEST_F(MediaIndexTest, SegmentLookupFollowsTheMessages) {
  // Reports a failed query and still returns a string. ASSERT_TRUE can't be used in a lambda that
  // returns a value, so the result is tested again before it is dereferenced.
  auto media_of = [&](std::string_view segment) {
    auto result = store().media().find_media_by_hls_cid(segment);
    EXPECT_TRUE(result);
    return result && *result ? **result : std::string("<none>");
  };
  // A copy that fills an empty list files its segments; one that would replace a
  // stored list changes nothing.
  ASSERT_TRUE(store().messages().insert_message(video("m1", "video1", {})));
  EXPECT_EQ(media_of("s1"), "<none>");
  // The stored list is still empty, so upsert_message fills the column and files the segments in
  // the same transaction.
  ASSERT_TRUE(store().messages().insert_message(video("m1", "video1", {"s1", "", "s2"})));
  EXPECT_EQ(media_of("s1"), "video1");
  EXPECT_EQ(media_of("s2"), "video1");
  // Now the stored list is not empty: the upsert keeps it and add_hls_segments is not called.
  // Filing "forged" anyway would make the lookup disagree with the message row.
  ASSERT_TRUE(store().messages().insert_message(video("m1", "video1", {"forged"})));
  EXPECT_EQ(media_of("forged"), "<none>");
  // The sender's own new package replaces the old one.
  const std::vector<std::string> repackaged = {"s3"};
  // set_message_hls overwrites the list, drops the old segment rows and then adds the new ones.
  // The dereferenced value is true only when a message with that group and id was updated.
  ASSERT_TRUE(*store().messages().set_message_hls("g1", "m1", "#EXTM3U", "i", repackaged));
  EXPECT_EQ(media_of("s1"), "<none>");
  EXPECT_EQ(media_of("s3"), "video1");
  ASSERT_TRUE(store().messages().delete_message("g1", "m1"));
  EXPECT_EQ(media_of("s3"), "<none>");
  // A group of its own lets delete_group_data be tried as a second way of removing messages, apart
  // from delete_message.
  ASSERT_TRUE(store().messages().insert_message(video("m2", "video2", {"t1"}, "g2")));
  ASSERT_TRUE(store().groups().delete_group_data("g2"));
  EXPECT_EQ(media_of("t1"), "<none>");
  // The lookups above ask for chosen names only; the count also catches rows left behind under
  // names not asked for again, such as s2.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM hls_segments"), 0);
}

// A store from before the segment table gets its lists filed at the next open.
TEST_F(MediaIndexTest, OlderStoreGetsItsSegmentsFiledAtOpen) {
  // add_message takes the list as the comma-joined text of the column, not as the vector that
  // ChatMessage holds.
  add_message({.id = "m1", .media_cid = "video1", .hls_segment_cids = "a,b"});
  // The store is let go before its table is dropped, so that reopen goes through a real open on a
  // database without the table.
  store_.reset();
  exec("DROP TABLE hls_segments;");
  reopen();
  auto result = store().media().find_media_by_hls_cid("b");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value_or("<none>"), "video1");
  // The list "a,b" gives two rows, so both segments were filed and not just the one looked up.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM hls_segments"), 2);
}

TEST_F(MediaIndexTest, ThumbnailBatchLooksEachCidUpOnceAndLeavesOutEmptyOnes) {
  add_message({.id = "m1", .thumb_cid = "t1", .thumb_data = {1, 2, 3}});
  add_message({.id = "m2", .thumb_cid = "t2"});
  // t1 is asked twice but fills one map entry; t2 has a message without bytes and t9 has no
  // message, and both are left out of the map.
  const std::vector<std::string> wanted = {"t1", "t2", "t1", "t9"};
  auto thumbs = store().media().get_thumb_data(wanted);
  ASSERT_TRUE(thumbs);
  EXPECT_EQ(*thumbs, (std::map<std::string, Bytes>{{"t1", {1, 2, 3}}}));
}

// A text value where a blob belongs fails the whole batch, unlike list_media_index, which passes
// over rows of the wrong type.
TEST_F(MediaIndexTest, ThumbnailBatchFailsOnBytesThatAreNotABlob) {
  exec("INSERT INTO messages (id, group_id, thumb_cid, thumb_data) VALUES ('m', 'g', 't', 'text')");
  const std::vector<std::string> wanted = {"t"};
  EXPECT_FALSE(store().media().get_thumb_data(wanted));
}

TEST_F(MediaIndexTest, FillThumbDataKeepsBytesAlreadyStored) {
  add_message({.id = "m1", .thumb_cid = "t1"});
  add_message({.id = "m2", .thumb_cid = "t1", .thumb_data = {9}});
  add_message({.id = "m3", .thumb_cid = "t1"});
  const Bytes data = {4, 5};
  auto filled = store().media().fill_thumb_data("t1", data);
  ASSERT_TRUE(filled);
  // m1 and m3 had no bytes and are filled; m2 keeps its {9}. The result counts only rows that
  // changed.
  EXPECT_EQ(*filled, 2);
  // A second fill finds no empty row left for t1, so repeating it changes nothing.
  EXPECT_EQ(*store().media().fill_thumb_data("t1", data), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE thumb_data = x'09'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE thumb_data = x'0405'"), 2);
}



using ::testing::ElementsAre;
using StorageStatsTest = testing::StoreTest;

// Listings of shared media give senders as lower-case hex, so these ids appear there as "ab01" and
// "02".
const Bytes kMe = {0xAB, 0x01};
const Bytes kPeer = {0x02};

// "both" is a shared file and a message's media, and "msg" is on two messages, yet each is listed
// once. m4 has no media and must not add an empty cid.
TEST_F(StorageStatsTest, AllMediaCidsUniteSharedFilesAndMessagesOnce) {
  ASSERT_TRUE(store().albums().save_shared_file("both", "f", "image/png", 1, ""));
  ASSERT_TRUE(store().albums().save_shared_file("shared", "f", "image/png", 1, ""));
  add_message({.id = "m1", .media_cid = "both"});
  add_message({.id = "m2", .media_cid = "msg"});
  add_message({.id = "m3", .media_cid = "msg"});
  add_message({.id = "m4"});
  auto cids = store().media().list_all_media_cids();
  ASSERT_TRUE(cids);
  EXPECT_THAT(*cids, UnorderedElementsAre("both", "shared", "msg"));

  exec("INSERT INTO shared_files (cid) VALUES (x'01')");
  EXPECT_FALSE(store().media().list_all_media_cids());  // this scan fails on a bad row
}

TEST_F(StorageStatsTest, StoredMessageCidsListEveryReferenceInOrder) {
  // No media_type is given, and the reference is expected as application/octet-stream. Thumbnails
  // are reported as image/jpeg, init and segments as video/mp4. The blank piece and the trailing
  // comma in the list must yield no reference.
  add_message({.id = "m1", .sender = kPeer, .media_cid = "media", .thumb_cid = "thumb", .hls_init_cid = "init",
               .hls_segment_cids = "s1, , s2,"});
  add_message({.id = "m2", .sender = kMe, .media_cid = "raw"});
  exec("INSERT INTO messages (id, group_id, media_cid, media_type) VALUES ('bad', 'g1', 'x', x'00')");
  auto refs = store().media().list_stored_message_cids();
  ASSERT_TRUE(refs);
  std::vector<StoredCidRef> m1, m2;
  // Splitting by sender checks the order within each message without relying on the order between
  // messages. The bad row does not have kPeer as sender, so if it were listed it would land in m2
  // and fail the match there.
  for (const auto& ref : *refs) (ref.sender_peer_id == kPeer ? m1 : m2).push_back(ref);
  EXPECT_THAT(m1, ElementsAre(StoredCidRef{"media", "application/octet-stream", kPeer},
                              StoredCidRef{"thumb", "image/jpeg", kPeer}, StoredCidRef{"init", "video/mp4", kPeer},
                              StoredCidRef{"s1", "video/mp4", kPeer}, StoredCidRef{"s2", "video/mp4", kPeer}));
  EXPECT_THAT(m2, ElementsAre(StoredCidRef{"raw", "application/octet-stream", kMe}));  // the bad row is skipped
}

// " s1 " is trimmed to the same cid as in m1 and is listed again: this listing gives one entry per
// mention, so callers that need distinct cids must remove duplicates.
TEST_F(StorageStatsTest, HlsCidsAreSplitTrimmedAndKeepDuplicates) {
  add_message({.id = "m1", .hls_init_cid = "i1", .hls_segment_cids = "s1, , s2,"});
  add_message({.id = "m2", .hls_segment_cids = " s1 "});
  auto cids = store().media().list_hls_cids();
  ASSERT_TRUE(cids);
  EXPECT_THAT(*cids, UnorderedElementsAre("i1", "s1", "s2", "s1"));
}

TEST_F(StorageStatsTest, MediaAndThumbCidsSkipBadRows) {
  add_message({.id = "m1", .media_cid = "c1", .thumb_cid = "t1"});
  add_message({.id = "m2", .media_cid = "c2"});
  // c3 itself is readable, but the blob in thumb_cid drops the whole row, so c3 is missing from
  // the set as well.
  exec("INSERT INTO messages (id, group_id, media_cid, thumb_cid) VALUES ('bad', 'g1', 'c3', x'00')");
  auto cids = store().media().list_media_and_thumb_cids();
  ASSERT_TRUE(cids);
  EXPECT_EQ(*cids, (std::set<std::string>{"c1", "t1", "c2"}));
}

// One bad row gets two treatments: the map over all groups fails as a whole, while the list for
// one group leaves the row out and still returns c1.
TEST_F(StorageStatsTest, CidGroupsFailOnABadRowAndGroupMediaSkipsIt) {
  add_message({.id = "m1", .group_id = "g1", .media_cid = "c1"});
  add_message({.id = "m2", .group_id = "g1", .media_cid = "c1"});
  add_message({.id = "m3", .group_id = "g2", .media_cid = "c2"});
  EXPECT_EQ(*store().media().list_media_cid_groups(), (std::map<std::string, std::string>{{"c1", "g1"}, {"c2", "g2"}}));
  EXPECT_THAT(*store().media().list_group_media_cids("g1"), ElementsAre("c1"));

  exec("INSERT INTO messages (id, group_id, media_cid) VALUES ('bad', 'g1', x'01')");
  EXPECT_FALSE(store().media().list_media_cid_groups());
  EXPECT_THAT(*store().media().list_group_media_cids("g1"), ElementsAre("c1"));
}

// Companions are what belongs to a message's media besides the media itself, so c1 is not listed.
// s2 is named by both m1 and m2 and t1 is on both, yet each comes once; t9 belongs to another
// group.
TEST_F(StorageStatsTest, GroupCompanionsListInitsSegmentsAndThumbnailsOnce) {
  add_message({.id = "m1", .group_id = "g1", .media_cid = "c1", .thumb_cid = "t1", .hls_init_cid = "i1",
               .hls_segment_cids = "s1, , s2,"});
  add_message({.id = "m2", .group_id = "g1", .media_cid = "c1", .thumb_cid = "t1", .hls_segment_cids = "s2,s3"});
  add_message({.id = "m3", .group_id = "g2", .media_cid = "c9", .thumb_cid = "t9"});
  add_message({.id = "m4", .group_id = "g1"});
  auto cids = store().media().list_group_companion_cids("g1", true);
  ASSERT_TRUE(cids);
  EXPECT_THAT(*cids, UnorderedElementsAre("t1", "i1", "s1", "s2", "s3"));
  // The flag decides only about thumbnails: with false t1 goes, while init and segments stay.
  EXPECT_THAT(*store().media().list_group_companion_cids("g1", false), UnorderedElementsAre("i1", "s1", "s2", "s3"));
  EXPECT_TRUE(store().media().list_group_companion_cids("none", true)->empty());
}

TEST_F(StorageStatsTest, OriginMediaTakesTheLargestValuesPerCid) {
  add_message({.id = "m1", .group_id = "ga", .sender = kMe, .media_cid = "c1", .media_type = "video/mp4",
               .media_filename = "a.mp4", .media_size = 10});
  add_message({.id = "m2", .group_id = "gb", .sender = kMe, .media_cid = "c1", .media_type = "video/mp4",
               .media_filename = "b.mp4", .media_size = 30});
  add_message({.id = "m3", .sender = kPeer, .media_cid = "c2", .media_size = 5});
  // m1 and m2 merge into one entry for c1 with size max(10, 30) = 30; c2 is left out because kPeer
  // sent it.
  EXPECT_THAT(*store().media().list_origin_media(kMe), ElementsAre(OriginMedia{"c1", "video/mp4", 30}));
  EXPECT_THAT(*store().media().list_origin_media_full(kMe),
              ElementsAre(OriginMediaFull{"c1", "video/mp4", 30, "b.mp4", "gb"}));
}

// Holds the rows that the page, count and byte tests share. Changing a timestamp, size, type or
// held path here shifts the expected values in those tests.
class SharedMediaTest : public StorageStatsTest {
 protected:
  void SetUp() override {
    StorageStatsTest::SetUp();
    // Shared files: a playable one, one that is also a message's media, and a
    // non-playable one that a message carries as video.
    ASSERT_TRUE(store().albums().save_shared_file("s_img", "s.png", "image/png", 1, "alb"));
    // The upper-case type must still count as playable. The page without a group lists this cid
    // between 50 and 20, which fits the shared file's added_at of 40 and not the message's
    // timestamp of 10.
    ASSERT_TRUE(store().albums().save_shared_file("both", "b.png", "IMAGE/PNG", 2, ""));
    ASSERT_TRUE(store().albums().save_shared_file("octet", "o.bin", "application/octet-stream", 3, ""));
    // save_shared_file is given no time, so fixed values are written afterwards to make the
    // newest-first order predictable.
    exec("UPDATE shared_files SET added_at = 50 WHERE cid = 's_img'");
    exec("UPDATE shared_files SET added_at = 40 WHERE cid = 'both'");
    exec("UPDATE shared_files SET added_at = 30 WHERE cid = 'octet'");
    // A media path is what marks a message's media as held. s_img gets none and is still listed as
    // a shared file, while not_held gets none and stays out although it is the newest message.
    for (const char* cid : {"m_vid", "m_vid2", "both", "octet", "pdf"}) ASSERT_TRUE(store().media().set_media_path(cid, cid));
    add_message({.id = "1", .group_id = "g1", .sender = kPeer, .timestamp = 60, .media_cid = "m_vid",
                 .media_type = "video/mp4", .media_filename = "v.mp4", .media_size = 7});
    add_message({.id = "2", .group_id = "g1", .sender = kPeer, .timestamp = 60, .media_cid = "m_vid",
                 .media_type = "video/mp4", .media_filename = "v.mp4", .media_size = 7});  // posted twice
    add_message({.id = "3", .group_id = "g2", .sender = kMe, .timestamp = 20, .media_cid = "m_vid2",
                 .media_type = "audio/ogg", .media_size = 9});
    add_message({.id = "4", .group_id = "g1", .timestamp = 10, .media_cid = "both", .media_type = "image/png"});
    add_message({.id = "5", .group_id = "g1", .timestamp = 5, .media_cid = "octet", .media_type = "video/mp4"});
    add_message({.id = "6", .group_id = "g1", .timestamp = 10, .media_cid = "pdf", .media_type = "application/pdf"});
    add_message({.id = "7", .group_id = "g1", .timestamp = 70, .media_cid = "not_held", .media_type = "image/png"});
  }
};

TEST_F(SharedMediaTest, PageWithoutGroupListsEachPlayableCidOnceNewestFirst) {
  auto page = store().media().list_shared_media_page(100, 0, "");
  ASSERT_TRUE(page);
  std::vector<std::string> cids;
  for (const auto& row : *page) cids.push_back(row.cid);
  // The times are 60, 50, 40 and 20. The message posted twice appears once, pdf is not playable,
  // and octet goes by its non-playable shared file even though a message carries it as video.
  EXPECT_THAT(cids, ElementsAre("m_vid", "s_img", "both", "m_vid2"));
  EXPECT_EQ((*page)[0], (SharedMediaRow{"m_vid", "v.mp4", "video/mp4", 7, 60, "g1", "02"}));
  // For a shared file, the last value given to save_shared_file stands where a message row has its
  // group, and the sender is empty.
  EXPECT_EQ((*page)[1], (SharedMediaRow{"s_img", "s.png", "image/png", 1, 50, "alb", ""}));
  EXPECT_EQ((*page)[3].sender_peer_id, "ab01");
  EXPECT_EQ(*store().media().count_shared_media(""), 4);

  // Limit 2 and offset 2 step over m_vid and s_img, so the second page starts at "both".
  auto second = store().media().list_shared_media_page(2, 2, "");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].cid, "both");
}

TEST_F(SharedMediaTest, PageOfAGroupListsItsHeldPlayableMedia) {
  auto page = store().media().list_shared_media_page(100, 0, "g1");
  ASSERT_TRUE(page);
  std::vector<std::string> cids;
  for (const auto& row : *page) cids.push_back(row.cid);
  // Within a group the message decides: octet counts as video here, and "both" is placed by its
  // message time, giving 60, 10 and 5. s_img is missing because no message of g1 carries it.
  EXPECT_THAT(cids, ElementsAre("m_vid", "both", "octet"));
  EXPECT_EQ(*store().media().count_shared_media("g1"), 3);
  EXPECT_EQ(*store().media().count_shared_media("g3"), 0);
}

TEST_F(SharedMediaTest, PageFailsOnABadRow) {
  // The row has a playable type, so the page has to read it, and the blob filename then fails the
  // whole page instead of shortening it unnoticed.
  exec("INSERT INTO shared_files (cid, filename, mime_type, added_at) VALUES ('bad', x'00', 'image/png', 1)");
  EXPECT_FALSE(store().media().list_shared_media_page(100, 0, ""));
}

TEST_F(SharedMediaTest, MediaPerGroupCountsHeldPlayableCids) {
  auto counts = store().media().count_media_per_group();
  ASSERT_TRUE(counts);
  // g1 holds m_vid, "both" and octet, with the double post counted once. g2 holds m_vid2, which
  // shows that audio counts as playable.
  EXPECT_THAT(*counts, ElementsAre(GroupMediaCount{"g1", 3}, GroupMediaCount{"g2", 1}));
}

TEST_F(SharedMediaTest, ForeignBytesCountHeldMediaOfOtherSendersOncePerCid) {
  // m_vid (7, twice) from kPeer; both/octet/pdf have size 0; m_vid2 is mine.
  EXPECT_EQ(store().media().foreign_media_bytes(kMe), 7);
  // Seen from kPeer, m_vid is its own and m_vid2 is foreign with 9 bytes; the other held media add
  // 0.
  EXPECT_EQ(store().media().foreign_media_bytes(kPeer), 9);
}

// An SQL SUM over no rows is NULL, so the empty store is a case of its own that must still read as
// 0.
TEST_F(StorageStatsTest, ForeignBytesOfAnEmptyStoreAreZero) { EXPECT_EQ(store().media().foreign_media_bytes(kMe), 0); }

}  // namespace
}  // namespace quorbelle::store
