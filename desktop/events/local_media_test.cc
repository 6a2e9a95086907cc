/*
 * Exercises the local media lookup and the removal of unreferenced media against a real store and
 * real files in a temporary directory. The fixture opens the store, derives the media root from it
 * and creates that folder. The tests then plant small files named by content id and check what the
 * lookup reports or what the removal leaves behind. File contents are dummies, since the checks
 * look only at presence.
 */
#include "desktop/events/local_media.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/media/media_paths.h"
#include "core/testing/temp_dir.h"
#include "desktop/events/deletion.h"

namespace quorbelle::events {
namespace {

namespace fs = std::filesystem;

class LocalMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir_ / "db");
    // A fatal failure here keeps the test body from running with a null store_.
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    root_ = current_media_root(*store_, dir_.path());
    // The folder must exist before put() runs: an ofstream doesn't create directories, and its
    // failure to open would go unnoticed.
    fs::create_directories(root_);
  }
  void put(const std::string& cid) { std::ofstream(root_ / cid) << "x"; }
  LocalMedia find(const std::string& cid, const std::string& type, const std::string& init,
                  const std::vector<std::string>& segments) {
    return find_local_media_file(*store_, dir_.path(), root_, cid, type, init, segments);
  }

  // Declared before store_ so that it is destroyed after it, and the store closes while its
  // directory object still exists.
  quorbelle::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  fs::path root_;
};

TEST_F(LocalMediaTest, AVideoCanStartFromItsInitAndFirstThreeSegments) {
  // Content ids: 64 hex digits each.
  auto cid = [](char c) { return std::string(64, c); };
  // s4 and missing never get a file; s4 is listed as a segment all the same, to show that the
  // lookup stops after three.
  const std::string video = cid('a'), init = cid('b'), s1 = cid('1'), s2 = cid('2'), s3 = cid('3'), s4 = cid('4'),
                    missing = cid('9');
  put(init);
  for (const auto& s : {s1, s2, s3}) put(s);
  const std::vector<std::string> segments{s1, "", s2, s3, s4};
  struct Case {
    std::string cid, type, init;
    std::vector<std::string> segments;
    LocalMedia want;
  };
  // The video file itself is absent for all these rows, so on_disk stays false and start_ready
  // depends on the HLS parts. "Video/mp4" fails because the prefix match is case-sensitive, while
  // {s1, s2} passes because both of its segments are present.
  const Case cases[] = {
      {"", "video/mp4", init, segments, {false, false}},
      {video, "video/mp4", init, segments, {false, true}},  // the fourth is not looked at
      {video, "video/mp4", missing, segments, {false, false}},
      {video, "video/mp4", init, {s1, missing, s3}, {false, false}},
      {video, "video/mp4", init, {}, {false, false}},
      {video, "video/mp4", init, {"", ""}, {false, false}},
      {video, "image/jpeg", init, segments, {false, false}},
      {video, "Video/mp4", init, segments, {false, false}},
      {video, "video/mp4", init, {s1, s2}, {false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.cid, c.type, c.init, c.segments), c.want) << c.cid << " " << c.type;
  // Must come after the loop: with this file on disk, each row that names the video would give
  // {true, true}.
  put(video);
  EXPECT_EQ(find(video, "video/mp4", "", {}), (LocalMedia{true, true}));
}

TEST_F(LocalMediaTest, RemovalKeepsFilesAMessageStillCarries) {
  const fs::path media = dir_ / "media";
  fs::create_directories(media);
  const std::string kept(64, 'c'), gone(64, 'd');
  for (const auto& c : {kept, gone}) {
    std::ofstream(media / c) << "x";
    std::ofstream(media / (c + ".mime")) << "image/png";
  }
  // This stored message refers to kept, which is what must save that file and its .mime companion
  // from removal.
  wire::ChatMessage holder;
  holder.id = "m";
  holder.group_id = "g";
  holder.media_cid = kept;
  ASSERT_TRUE(store_->messages().insert_message(holder));
  std::ofstream(media / "notes") << "x";
  // A download the scheduler filed into its group's folder, and a library file.
  const std::string filed(64, 'e'), library(64, 'f');
  // The file is called foto.png, not by its id, so the path recorded below is what ties it to
  // filed.
  const std::string folder = *media::group_folder_name(std::string(64, 'a'), "Viaje");
  fs::create_directories(media / folder);
  fs::create_directories(media / "_fragments");
  std::ofstream(media / folder / "foto.png") << "x";
  std::ofstream(media / "_fragments" / (filed + ".mime")) << "image/png";
  ASSERT_TRUE(store_->media().set_media_path(filed, folder + "/foto.png"));
  std::ofstream(media / library) << "x";
  ASSERT_TRUE(store_->albums().save_shared_file(library, "mia.png", "image/png", 1, ""));
  // "../db", "" and "notes" are not content ids; the store and the notes file must survive them.
  remove_unreferenced_media(*store_, dir_.path(), {kept, gone, "../db", "", "notes", filed, library});
  EXPECT_FALSE(fs::exists(media / folder / "foto.png"));
  EXPECT_FALSE(fs::exists(media / "_fragments" / (filed + ".mime")));
  // The first dereference unwraps the lookup result; the optional inside must be empty, so the
  // recorded path goes along with the file.
  EXPECT_FALSE(*store_->media().get_media_path(filed));
  EXPECT_TRUE(fs::exists(media / library)) << "the library keeps its file";
  EXPECT_TRUE(fs::exists(media / kept));
  EXPECT_TRUE(fs::exists(media / (kept + ".mime")));
  EXPECT_FALSE(fs::exists(media / gone));
  EXPECT_FALSE(fs::exists(media / (gone + ".mime")));
  EXPECT_TRUE(fs::exists(dir_ / "db"));
  EXPECT_TRUE(fs::exists(media / "notes"));
}

}  // namespace
}  // namespace quorbelle::events
