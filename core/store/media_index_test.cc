/*
 * Checks the media index and the lookups of media through messages against the fixture's store.
 * Well-formed rows go in through the store's own methods or add_message, while raw SQL plants
 * values of the wrong type. The tests pin down how each method treats such rows: the listing skips
 * them, the info and origin lookups answer absent, and the thumbnail batch fails. They also fix
 * how "%" and "_" in folder names and segment ids are taken.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/table_test_fixture.h"

namespace quorbelle::store {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using MediaIndexTest = testing::TableTest;

TEST_F(MediaIndexTest, PathIsAbsentUntilSetAndTheLastSetWins) {
  auto missing = store().get_media_path("c1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store().set_media_path("c1", "g/first"));
  ASSERT_TRUE(store().set_media_path("c1", "g/second"));
  auto path = store().get_media_path("c1");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->value_or(""), "g/second");

  ASSERT_TRUE(store().delete_media_path("c1"));
  ASSERT_TRUE(store().delete_media_path("c1"));  // a missing row is no error
  EXPECT_FALSE(store().get_media_path("c1")->has_value());
}

// SQLite keeps a blob as a blob even in a text column, so these inserts give one row with an
// unreadable cid and one with an unreadable path. Each must cost only its own row.
TEST_F(MediaIndexTest, ListingSkipsRowsThatAreNotText) {
  ASSERT_TRUE(store().set_media_path("c1", "a/c1"));
  exec("INSERT INTO media_index (cid, relative_path) VALUES (x'0102', 'a/blob')");
  exec("INSERT INTO media_index (cid, relative_path) VALUES ('c3', x'00')");
  ASSERT_TRUE(store().set_media_path("c4", "a/c4"));
  auto listed = store().list_media_index();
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
    // The index in the case table becomes the id, "c0" to "c5", so the second loop can find each
    // path again.
    ASSERT_TRUE(store().set_media_path("c" + std::to_string(i), cases[i].before));
  }
  auto changed = store().rewrite_media_path_prefix("abc", "g_abc");
  ASSERT_TRUE(changed);
  // Only "abc/f1" and "abc/abc/f4" start with "abc/"; the count must leave out the rows that were
  // not touched.
  EXPECT_EQ(*changed, 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(store().get_media_path("c" + std::to_string(i))->value_or(""), cases[i].after) << cases[i].before;
  }
}

// Each folder name is paired with one that it would also match as a LIKE pattern: "a_c" with
// "abc", and "50%" with "50x". A count of 1 shows that the neighbour was left alone.
TEST_F(MediaIndexTest, PrefixRewriteTakesWildcardsLiterally) {
  ASSERT_TRUE(store().set_media_path("c1", "a_c/f"));
  ASSERT_TRUE(store().set_media_path("c2", "abc/f"));
  ASSERT_TRUE(store().set_media_path("c3", "50%/f"));
  ASSERT_TRUE(store().set_media_path("c4", "50x/f"));
  EXPECT_EQ(*store().rewrite_media_path_prefix("a_c", "n"), 1);
  EXPECT_EQ(*store().rewrite_media_path_prefix("50%", "m"), 1);
  EXPECT_EQ(store().get_media_path("c1")->value_or(""), "n/f");
  EXPECT_EQ(store().get_media_path("c2")->value_or(""), "abc/f");
  EXPECT_EQ(store().get_media_path("c3")->value_or(""), "m/f");
  EXPECT_EQ(store().get_media_path("c4")->value_or(""), "50x/f");
}

// The expected values also guard the column order, since file name, group and type are all text
// and a swap would still compile.
TEST_F(MediaIndexTest, MediaInfoAndOriginComeFromMessagesOnly) {
  add_message({.id = "m1", .group_id = "g7", .media_cid = "c1", .media_type = "image/png",
               .media_filename = "cat.png", .media_size = 42});
  auto info = store().get_media_info("c1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (MediaInfo{"cat.png", "image/png", 42}));
  auto origin = store().get_media_origin("c1");
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(*origin, (MediaOrigin{"cat.png", "g7", "image/png"}));

  // Known only as a shared file: no message, so no answer.
  ASSERT_TRUE(store().save_shared_file("c2", "dog.png", "image/png", 5, ""));
  EXPECT_FALSE(store().get_media_info("c2").has_value());
  EXPECT_FALSE(store().get_media_origin("c2").has_value());
}

TEST_F(MediaIndexTest, MediaInfoOfAnUnreadableRowIsAbsent) {
  // Only media_type is a blob here. Both lookups read that column, so both must answer absent
  // although the message exists.
  exec("INSERT INTO messages (id, group_id, media_cid, media_type, media_size) VALUES ('m', 'g', 'c', x'00', 1)");
  EXPECT_FALSE(store().get_media_info("c").has_value());
  EXPECT_FALSE(store().get_media_origin("c").has_value());
}

TEST_F(MediaIndexTest, HlsManifestSkipsMessagesWithoutOne) {
  add_message({.id = "m1", .media_cid = "c1"});
  EXPECT_FALSE(store().get_hls_manifest("c1")->has_value());
  // Two messages now carry c1, and the one without a manifest must not be the one that answers.
  add_message({.id = "m2", .media_cid = "c1", .hls_manifest = "#EXTM3U"});
  EXPECT_EQ(store().get_hls_manifest("c1")->value_or(""), "#EXTM3U");
}

TEST_F(MediaIndexTest, FindsTheMediaOfAnHlsSegment) {
  // This list puts an id in first, middle and last place, one for each LIKE pattern; the single
  // "solo" below needs the equality test.
  add_message({.id = "m1", .media_cid = "video1", .hls_init_cid = "init1", .hls_segment_cids = "a,b,c"});
  add_message({.id = "m2", .media_cid = "video2", .hls_segment_cids = "solo"});
  const std::vector<std::pair<std::string, std::string>> found = {
      {"init1", "video1"}, {"a", "video1"}, {"b", "video1"}, {"c", "video1"}, {"solo", "video2"}};
  for (const auto& [segment, media] : found) {
    auto result = store().find_media_by_hls_cid(segment);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value_or("<none>"), media) << segment;
  }
  // "ab" joins two neighbouring ids without their comma. Unescaped, "%", "_" and "a%" would each
  // match the list "a,b,c"; "x" is simply unknown.
  for (std::string_view segment : {"ab", "%", "_", "a%", "x"}) {
    auto result = store().find_media_by_hls_cid(segment);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value()) << segment;
  }
}

TEST_F(MediaIndexTest, ThumbnailBatchLooksEachCidUpOnceAndLeavesOutEmptyOnes) {
  add_message({.id = "m1", .thumb_cid = "t1", .thumb_data = {1, 2, 3}});
  add_message({.id = "m2", .thumb_cid = "t2"});
  // Mixes a repeated id, one whose message has no bytes (t2) and one that no message names (t9);
  // only t1 may appear in the result.
  const std::vector<std::string> wanted = {"t1", "t2", "t1", "t9"};
  auto thumbs = store().get_thumb_data(wanted);
  ASSERT_TRUE(thumbs);
  EXPECT_EQ(*thumbs, (std::map<std::string, Bytes>{{"t1", {1, 2, 3}}}));
}

TEST_F(MediaIndexTest, ThumbnailBatchFailsOnBytesThatAreNotABlob) {
  // The text has a length above 0, so the query selects the row and the failure comes from reading
  // it as a blob.
  exec("INSERT INTO messages (id, group_id, thumb_cid, thumb_data) VALUES ('m', 'g', 't', 'text')");
  const std::vector<std::string> wanted = {"t"};
  EXPECT_FALSE(store().get_thumb_data(wanted));
}

TEST_F(MediaIndexTest, FillThumbDataKeepsBytesAlreadyStored) {
  add_message({.id = "m1", .thumb_cid = "t1"});
  add_message({.id = "m2", .thumb_cid = "t1", .thumb_data = {9}});
  add_message({.id = "m3", .thumb_cid = "t1"});
  const Bytes data = {4, 5};
  auto filled = store().fill_thumb_data("t1", data);
  ASSERT_TRUE(filled);
  // m1 and m3 are empty and get filled; m2 shares the thumbnail id but already has bytes, so it is
  // not counted.
  EXPECT_EQ(*filled, 2);
  EXPECT_EQ(*store().fill_thumb_data("t1", data), 0);
  // Looks at the stored bytes themselves, since the returned count alone would not show which
  // messages were changed.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM messages WHERE thumb_data = x'09'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM messages WHERE thumb_data = x'0405'"), 2);
}

}  // namespace
}  // namespace quorbelle::store
