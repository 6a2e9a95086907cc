// Storage upkeep on real folders: shard folder repair, the "_stash" migration,
// group folder renames with the media index, usage, and symbolic links.
#include <fstream>

#include <gtest/gtest.h>

#include "core/media/media_paths.h"
#include "core/media/storage_upkeep.h"
#include "core/media/testing/media_fixtures.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

// Creates the parent folders as well, so a test builds its tree from file paths alone. The
// temporary stream closes at the end of the statement, so the text is on file for the next step.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StorageUpkeep, ShardFolderNames) {
  EXPECT_TRUE(is_shard_dir_name("a0"));
  EXPECT_TRUE(is_shard_dir_name("ff"));
  EXPECT_FALSE(is_shard_dir_name("AB"));
  EXPECT_FALSE(is_shard_dir_name("abc"));
  EXPECT_FALSE(is_shard_dir_name("g0"));
  quorbelle::testing::TempDir dir;
  fs::create_directories(dir / "ab");
  fs::create_directories(dir / "AB");
  fs::create_directories(dir / "abc");
  put(dir / "cd", "a file, not a folder");
  fs::create_directory_symlink(dir / "ab", dir / "ef");  // a link is no shard folder
  // Only "ab" counts: "AB" is upper case, "abc" too long, "cd" a file and "ef" a link.
  EXPECT_EQ(count_shard_dirs(dir.path()), 1u);
  EXPECT_EQ(count_shard_dirs(dir / "missing"), 0u);
}

TEST(StorageUpkeep, OrphanShardFoldersMoveWholeOrMerge) {
  quorbelle::testing::TempDir dir;
  const fs::path src = dir / "old", dst = dir / "lethe";
  put(src / "ab" / "x", "new x");
  put(src / "cd" / "y", "y from source");
  put(src / "cd" / "z", "z");
  put(dst / "cd" / "y", "y kept");
  put(src / "AB" / "w", "not a shard");
  // "ab" is missing at the target and moves whole, "cd" exists there and is merged, and "AB" is no
  // shard name, which makes 2.
  EXPECT_EQ(recover_orphan_shard_dirs(src, dst), 2u);
  EXPECT_EQ(read(dst / "ab" / "x"), "new x");
  EXPECT_EQ(read(dst / "cd" / "y"), "y kept");
  EXPECT_EQ(read(dst / "cd" / "z"), "z");
  EXPECT_FALSE(fs::exists(src / "cd"));  // merged, duplicates removed with it
  EXPECT_TRUE(fs::exists(src / "AB" / "w"));
  EXPECT_TRUE(fs::exists(src));
  // The shards must survive a call with equal paths; it returns 0 before listing anything.
  EXPECT_EQ(recover_orphan_shard_dirs(dst, dst), 0u);
}

TEST(StorageUpkeep, StashFilesMoveAndTheStashGoesOnlyWhenAllMoved) {
  quorbelle::testing::TempDir dir;
  const fs::path stash = dir / "_stash", dst = dir / "lethe";
  put(stash / "ab" / "f1", "1");
  put(stash / "ab" / "f2", "2");
  put(stash / "cd" / "f3", "3 from stash");
  put(dst / "cd" / "f3", "3 kept");
  // f1 and f2 move; f3 already exists at the target, so it is not counted.
  EXPECT_EQ(migrate_stash_fragments(stash, dst), 2u);  // files are counted
  EXPECT_EQ(read(dst / "ab" / "f1"), "1");
  EXPECT_EQ(read(dst / "cd" / "f3"), "3 kept");
  // The leftover f3 in the stash is a duplicate, not a failure, so it does not keep the stash
  // alive.
  EXPECT_FALSE(fs::exists(stash));
  EXPECT_EQ(migrate_stash_fragments(stash, dst), 0u);
}

TEST(StorageUpkeep, LinksAreNeverFollowed) {
  quorbelle::testing::TempDir dir;
  const fs::path root = dir / "root";
  put(root / "a" / "file1", "12345");
  put(root / "a" / "file1.mime", "text/plain");
  put(root / "a" / "file2.MIME", "xy");
  put(dir / "outside" / "big", std::string(1000, 'x'));
  fs::create_directory_symlink(root, root / "a" / "loop");          // a loop
  fs::create_directory_symlink(dir / "outside", root / "elsewhere");  // out of the folder
  fs::create_symlink(dir / "outside" / "big", root / "a" / "link_to_file");
  // file1 gives 5 bytes and file2.MIME gives 2, so 2 files and 7 bytes. The 10 bytes of file1.mime
  // and the 1000 behind the links would show up in the sum if they were counted.
  EXPECT_EQ(media_dir_usage(root), (DirUsage{2, 7}));

  // A shard folder that is a link is not moved, nor what it points at.
  const fs::path src = dir / "src";
  put(dir / "real_shard" / "f", "f");
  fs::create_directories(src);
  fs::create_directory_symlink(dir / "real_shard", src / "ab");
  // The name "ab" qualifies, so it is the folder check that turns the link away.
  EXPECT_EQ(recover_orphan_shard_dirs(src, dir / "dst"), 0u);
  EXPECT_TRUE(fs::exists(dir / "real_shard" / "f"));
}

class GroupFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir / "db");
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }
  void add_group(const std::string& id, const std::string& name) {
    wire::Group g;
    g.id = id;
    g.name = name;
    ASSERT_TRUE(store->groups().save_group(g));
  }
  fs::path root() const { return dir / "media"; }

  // Declared before the store, so it is destroyed after it and the database folder outlasts the
  // open store.
  quorbelle::testing::TempDir dir;
  std::unique_ptr<store::Store> store;
};

TEST_F(GroupFolderTest, OldFoldersTakeTheirGroupsCurrentName) {
  media::testing::LogCapture logs;
  // Eight prefix digits and 56 more make a 64-character id, and the old folder carries only the
  // first eight. Its label "Fotos" differs from the current name, which does not matter while one
  // group alone has the prefix.
  const std::string id = "1a2b3c4d" + std::string(56, 'e');
  add_group(id, "Fotos de viaje");
  put(root() / "1a2b3c4d_Fotos" / "pic.jpg", "jpeg");
  put(root() / "99999999_Nobody" / "x", "x");  // no such group
  // The path starts with the old folder name, so the index has to follow the rename for the file
  // to be found.
  ASSERT_TRUE(store->media().set_media_path(std::string(64, 'c'), "1a2b3c4d_Fotos/pic.jpg"));
  migrate_group_folder_names(root(), *store);
  const std::string now = *group_folder_name(id, "Fotos de viaje");
  EXPECT_EQ(read(root() / now / "pic.jpg"), "jpeg");
  EXPECT_TRUE(fs::exists(root() / "99999999_Nobody"));
  EXPECT_EQ(*store->media().get_media_path(std::string(64, 'c')), now + "/pic.jpg");
  EXPECT_TRUE(logs.saw("[MIGRATE] Renamed folder: 1a2b3c4d_Fotos -> " + now));
  migrate_group_folder_names(root(), *store);  // a second run changes nothing
  EXPECT_EQ(read(root() / now / "pic.jpg"), "jpeg");
}

TEST_F(GroupFolderTest, ARenameNeverLandsOnAnotherFolder) {
  // Both ids begin with the same eight digits, so the prefix alone finds two groups and the label
  // must decide.
  const std::string a = "1a2b3c4d" + std::string(56, 'a');
  const std::string b = "1a2b3c4d" + std::string(56, 'b');
  add_group(a, "Trabajo");
  add_group(b, "Fotos");
  // The prefix is shared: the name the folder carries decides.
  put(root() / "1a2b3c4d_Fotos" / "p", "b's photo");
  // A taken new name (even an empty folder, which rename(2) would replace) stays.
  const std::string taken = *group_folder_name(a, "Trabajo");
  fs::create_directories(root() / taken);
  put(root() / "1a2b3c4d_Trabajo" / "q", "a's file");
  // Both groups could own this one: it stays.
  put(root() / "1a2b3c4d_Otro" / "r", "r");
  migrate_group_folder_names(root(), *store);
  EXPECT_EQ(read(root() / *group_folder_name(b, "Fotos") / "p"), "b's photo");
  EXPECT_TRUE(fs::exists(root() / "1a2b3c4d_Trabajo" / "q"));
  // The folder is still empty, so the file q was neither moved into it nor did the rename replace
  // it.
  EXPECT_TRUE(fs::is_empty(root() / taken));
  EXPECT_TRUE(fs::exists(root() / "1a2b3c4d_Otro" / "r"));
}

TEST_F(GroupFolderTest, NonAsciiPrefixDoesNotQualify) {
  add_group("1a2b3c4d" + std::string(56, 'e'), "X");
  // The accented letter takes two bytes, so "1a2b3c" and it fill exactly eight and the underscore
  // falls at index 8. The name passes the length and underscore tests, and the hex check on single
  // bytes is what rejects it.
  put(root() / "1a2b3c\xc3\xa9_X" / "f", "f");
  migrate_group_folder_names(root(), *store);
  EXPECT_TRUE(fs::exists(root() / "1a2b3c\xc3\xa9_X" / "f"));
}

}  // namespace
}  // namespace quorbelle::media
