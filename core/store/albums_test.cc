/*
 * Runs the album and shared file calls against the test fixture's store and checks the rows they
 * leave. Results are mostly read back through the public listings; raw SQL through exec() sets
 * times or plants unreadable values that the calls themselves would not write, and scalar() counts
 * rows. Times come from the wall clock in whole seconds, so tests that depend on order or on a
 * kept time overwrite them with fixed numbers first.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using AlbumsTest = testing::StoreTest;

// The shared_files row of `cid`, read back through an album listing.
SharedFile only_file(Store& store, std::string_view album) {
  // Expects exactly one file in the album; an empty name reads the files without an album.
  auto files = store.albums().list_album_files(album);
  EXPECT_TRUE(files);
  EXPECT_EQ(files->size(), 1u);
  // EXPECT_EQ does not end the function, so an empty list must not reach front(). The default
  // record returned instead makes the caller's comparison fail too.
  return files->empty() ? SharedFile{} : files->front();
}

TEST_F(AlbumsTest, SavingAgainUpdatesTheFileAndKeepsAddedAtAndAlbumUnlessOneIsNamed) {
  ASSERT_TRUE(store().albums().save_shared_file("c1", "a.png", "image/png", 10, "alb"));
  // Both saves may fall in the same second, where a rewritten time would look like a kept one; 111
  // is a value the clock does not give.
  exec("UPDATE shared_files SET added_at = 111");  // mark the first save's time
  ASSERT_TRUE(store().albums().save_shared_file("c1", "b.png", "image/webp", 20, ""));
  EXPECT_EQ(only_file(store(), "alb"), (SharedFile{"c1", "b.png", "image/webp", 20, 111, "alb"}));

  // Naming an album on a repeated save moves the file: it leaves "alb" and appears under "other",
  // still with 111.
  ASSERT_TRUE(store().albums().save_shared_file("c1", "c.png", "image/png", 30, "other"));
  EXPECT_THAT(*store().albums().list_album_files("alb"), IsEmpty());
  EXPECT_EQ(only_file(store(), "other"), (SharedFile{"c1", "c.png", "image/png", 30, 111, "other"}));
}

TEST_F(AlbumsTest, SetFileAlbumMovesASharedFile) {
  ASSERT_TRUE(store().albums().save_shared_file("c1", "a.png", "image/png", 10, ""));
  ASSERT_TRUE(store().albums().set_file_album("c1", "alb"));
  EXPECT_EQ(only_file(store(), "alb").cid, "c1");
  // The empty album takes the file out of "alb" but leaves it shared, so the listing for "" finds
  // it.
  ASSERT_TRUE(store().albums().set_file_album("c1", ""));
  EXPECT_THAT(*store().albums().list_album_files("alb"), IsEmpty());
  EXPECT_EQ(only_file(store(), "").cid, "c1");
}

// No save_shared_file() call comes first, so the UPDATE matches nothing and name, type and size
// have to come from the message.
TEST_F(AlbumsTest, SetFileAlbumCreatesTheRowOfMessageMediaFromTheMessage) {
  add_message({.id = "m1", .media_cid = "c1", .media_type = "video/mp4", .media_filename = "clip.mp4",
               .media_size = 99});
  ASSERT_TRUE(store().albums().set_file_album("c1", "alb"));
  SharedFile file = only_file(store(), "alb");
  EXPECT_EQ(file.filename, "clip.mp4");
  EXPECT_EQ(file.mime_type, "video/mp4");
  EXPECT_EQ(file.size, 99);
  // The time is the moment of the call, so the test can check no more than that one was set.
  EXPECT_GT(file.added_at, 0);
}

// Neither a shared row nor a message has c9, which leads to the fallback description.
TEST_F(AlbumsTest, SetFileAlbumOfAnUnknownCidUsesTheCidAsName) {
  ASSERT_TRUE(store().albums().set_file_album("c9", "alb"));
  SharedFile file = only_file(store(), "alb");
  EXPECT_EQ(file.cid, "c9");
  EXPECT_EQ(file.filename, "c9");
  EXPECT_EQ(file.mime_type, "");
  EXPECT_EQ(file.size, 0);
}

// The message is there on purpose: a row could be described from it, so the count of 0 shows that
// the empty album alone prevents the insert.
TEST_F(AlbumsTest, SetFileAlbumWithoutAlbumCreatesNothing) {
  add_message({.id = "m1", .media_cid = "c1"});
  ASSERT_TRUE(store().albums().set_file_album("c1", ""));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shared_files"), 0);
}

TEST_F(AlbumsTest, RemovingASharedFileKeepsTheIndexOfMediaThatMessagesShow) {
  ASSERT_TRUE(store().albums().save_shared_file("used", "a.png", "image/png", 1, ""));
  ASSERT_TRUE(store().albums().save_shared_file("alone", "b.png", "image/png", 1, ""));
  // These calls create the media index rows whose fate is checked below; sharing a file does not
  // go through set_media_path().
  ASSERT_TRUE(store().media().set_media_path("used", "g/used"));
  ASSERT_TRUE(store().media().set_media_path("alone", "shared/alone"));
  add_message({.id = "m1", .media_cid = "used"});

  ASSERT_TRUE(store().albums().remove_shared_file("used"));
  ASSERT_TRUE(store().albums().remove_shared_file("alone"));
  // Removing a cid without any row is a success, not an error.
  ASSERT_TRUE(store().albums().remove_shared_file("never-shared"));

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shared_files"), 0);
  // "used" keeps its path because m1 shows it; "alone" has no message, so its index row went with
  // the shared file.
  EXPECT_EQ(store().media().get_media_path("used")->value_or(""), "g/used");
  EXPECT_FALSE(store().media().get_media_path("alone")->has_value());
}

TEST_F(AlbumsTest, AlbumsAreSavedRenamedListedNewestFirstAndDeletedWithoutTheirFiles) {
  ASSERT_TRUE(store().albums().save_album("a1", "Old"));
  ASSERT_TRUE(store().albums().save_album("a2", "New"));
  // Two saves in a row usually share a second, which would leave the listing order open; 100 and
  // 200 fix it.
  exec("UPDATE shared_albums SET created_at = 100 WHERE id = 'a1'");
  exec("UPDATE shared_albums SET created_at = 200 WHERE id = 'a2'");
  ASSERT_TRUE(store().albums().rename_album("a1", "Renamed"));
  // Succeeds without creating an album, as the two-element listing below confirms.
  ASSERT_TRUE(store().albums().rename_album("missing", "x"));
  auto albums = store().albums().list_albums();
  ASSERT_TRUE(albums);
  EXPECT_THAT(*albums, ElementsAre(SharedAlbum{"a2", "New", 200}, SharedAlbum{"a1", "Renamed", 100}));

  // Saving an existing id again replaces the name and takes a new time.
  ASSERT_TRUE(store().albums().save_album("a1", "Again"));
  // The new time is the current clock, far above the 200 of a2, so a1 now leads the list.
  EXPECT_EQ(store().albums().list_albums()->front().id, "a1");

  ASSERT_TRUE(store().albums().save_shared_file("c1", "f", "image/png", 1, "a1"));
  ASSERT_TRUE(store().albums().delete_album("a1"));
  ASSERT_TRUE(store().albums().delete_album("missing"));
  EXPECT_THAT(*store().albums().list_album_files("a1"), IsEmpty());
  EXPECT_EQ(only_file(store(), "").cid, "c1");
  // Only a2 is left; deleting "missing" took nothing with it.
  EXPECT_EQ(store().albums().list_albums()->size(), 1u);
}

TEST_F(AlbumsTest, ListsFailWholeOnAnUnreadableRow) {
  ASSERT_TRUE(store().albums().save_shared_file("c1", "f", "image/png", 1, "a"));
  // SQLite keeps a blob as a blob even in a text column, so this filename cannot be read as a
  // string. The readable row c1 does not save the listing: the result is an error, not a shorter
  // list.
  exec("INSERT INTO shared_files (cid, filename, album_id) VALUES ('c2', x'00', 'a')");
  EXPECT_FALSE(store().albums().list_album_files("a"));
  ASSERT_TRUE(store().albums().save_album("a1", "ok"));
  // 'late' does not convert to a number, so it stays text and the read of created_at as an integer
  // fails.
  exec("INSERT INTO shared_albums (id, name, created_at) VALUES ('a2', 'bad', 'late')");
  EXPECT_FALSE(store().albums().list_albums());
}

}  // namespace
}  // namespace quorbelle::store
