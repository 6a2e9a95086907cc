// The Vezuz folder commands on temporary folders and a real store: a pair of
// folders on two file systems (/dev/shm and the build's temporary folder) makes
// the copy fallback run; fragments are written and read through the Vezuz
// fragment store itself.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/lethe/storage.h"
#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "desktop/commands/lethe_folder.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/state/storage_volume.h"

namespace quorbelle::desktop::commands {
namespace {

using nlohmann::json;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
namespace keys = store::config_keys;

std::string cid_of(char lead, int n) { return fmt::format("{}{:063x}", lead, n); }

std::string read_all(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class LetheFolderTest : public testing::CommandsTest {
 protected:
  LetheFolderTest() {
    media::set_lethe_root_override(media::default_lethe_root(dir.path()));
    media::set_lethe_former_roots({});
  }
  ~LetheFolderTest() override {
    media::set_lethe_root_override(std::nullopt);
    media::set_lethe_former_roots({});
  }

  std::string setting(std::string_view key) {
    auto v = store->settings().get_config(key);
    return v && *v ? **v : "<absent>";
  }
  // A fragment as the ingest stores it: its file at its root and its row.
  void store_fragment(const std::string& cid, const std::string& body) {
    const fs::path root = lethe::lethe_root_for_cid(dir.path(), cid);
    auto stored = lethe::store_lethe_fragment(
        root, cid, ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), "image/png");
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(store->lethe().save_lethe_fragment(cid, "image/png", body.size(), "", 0));
  }
  // What a reader of the Vezuz store finds for the fragment.
  std::string read_fragment(const std::string& cid) {
    auto path = lethe::lethe_fragment_path(lethe::find_lethe_fragment(dir.path(), cid), cid);
    return path ? read_all(*path) : "";
  }
  ui::MoveReport migrate() {
    const CommandReply reply = call("migrate_lethe");
    EXPECT_TRUE(reply.ok) << reply.text;
    const json j = json::parse(reply.text);
    return {j["moved"].get<std::uint32_t>(), j["skipped"].get<std::uint32_t>(), j["errors"].get<std::uint32_t>()};
  }
};

bool same_report(const ui::MoveReport& a, const ui::MoveReport& b) {
  return a.moved == b.moved && a.skipped == b.skipped && a.errors == b.errors;
}

TEST(LetheFolderText, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space("\u3000 \t/data/v\u00e9zuz \u00a0\n"), "/data/v\u00e9zuz");
  EXPECT_EQ(trim_unicode_space("\u2003\u2028"), "");
  EXPECT_EQ(trim_unicode_space("a\u3000b"), "a\u3000b");
  EXPECT_EQ(trim_unicode_space("\xff x \xff"), "\xff x \xff");  // not white space
}

TEST_F(LetheFolderTest, ChosenFolderGetsAMarkerAndAFolderThatHasOneKeepsIt) {
  const fs::path fresh = dir.path() / "disk1" / "vezuz";
  LogCapture::instance().take();
  ASSERT_EQ(call("set_lethe_path", json{{"path", "  " + fresh.string() + "\u3000"}}.dump()).text, "null");
  auto marker = state::read_volume_marker(fresh);
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((*marker)->role, "lethe");
  EXPECT_EQ(setting(keys::kLetheVolumeId), (*marker)->volume_id);
  EXPECT_EQ(setting(keys::kLetheCustomPath), fresh.string());
  EXPECT_EQ(media::primary_lethe_root(dir.path()), fresh);
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             fmt::format("[LETHE-PATH] custom set to '{}' \u2192 root {}", fresh.string(), fresh.string())),
            1);

  const fs::path known = dir.path() / "disk2";
  auto existing = state::write_volume_marker(known, "lethe");
  ASSERT_TRUE(existing);
  ASSERT_TRUE(call("set_lethe_path", json{{"path", known.string()}}.dump()).ok);
  EXPECT_EQ(setting(keys::kLetheVolumeId), existing->volume_id);
  auto still = state::read_volume_marker(known);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ(**still, *existing);

  // White space only: back to the default, no folder, no marker.
  ASSERT_TRUE(call("set_lethe_path", R"({"path":" \u3000 "})").ok);
  EXPECT_EQ(setting(keys::kLetheCustomPath), "");
  EXPECT_EQ(setting(keys::kLetheVolumeId), "");
  EXPECT_EQ(media::primary_lethe_root(dir.path()), dir.path() / "lethe");
  EXPECT_FALSE(on_disk(dir.path() / "lethe"));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-PATH] custom set to '' \u2192 root"), 1);
}

TEST_F(LetheFolderTest, AFolderThatCannotBeMadeChangesNothing) {
  write_text(dir.path() / "plainfile", "x");
  const fs::path before = media::primary_lethe_root(dir.path());
  const CommandReply reply = call("set_lethe_path", json{{"path", (dir.path() / "plainfile" / "sub").string()}}.dump());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "Cannot create directory: Not a directory");
  EXPECT_EQ(setting(keys::kLetheCustomPath), "<absent>");
  EXPECT_EQ(setting(keys::kLetheVolumeId), "<absent>");
  EXPECT_EQ(media::primary_lethe_root(dir.path()), before);
}

TEST_F(LetheFolderTest, PathReportFindsAFolderMovedToAnotherDrive) {
  EXPECT_EQ(call("get_lethe_path_cmd").text,
            fmt::format(R"({{"custom_path":"","default_path":"{0}/media/lethe","resolved_root":"{0}/lethe",)"
                        R"("volume_id":"","available":true,"relocated_to":""}})",
                        dir.path().string()));

  // Two "drives": the chosen folder was on the first; its marker now sits at the
  // same place on the second.
  const fs::path drive_a = dir.path() / "drive_a", drive_b = dir.path() / "drive_b";
  const fs::path chosen = drive_a / "vz";
  ASSERT_TRUE(call("set_lethe_path", json{{"path", chosen.string()}}.dump()).ok);
  const platform::FakeMountTable mounts({drive_a, drive_b});
  ui::LethePathInfo info = lethe_path_info(*store, dir.path(), mounts);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.resolved_root, chosen.string());
  fs::create_directories(drive_b);
  fs::rename(chosen, drive_b / "vz");
  info = lethe_path_info(*store, dir.path(), mounts);
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.relocated_to, (drive_b / "vz").string());
  EXPECT_EQ(info.volume_id, setting(keys::kLetheVolumeId));
  // Neither there nor anywhere: unavailable.
  fs::remove_all(drive_b / "vz");
  info = lethe_path_info(*store, dir.path(), mounts);
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.relocated_to, "");
}

TEST_F(LetheFolderTest, AfterAFolderChangeAndARestartEveryListedFragmentStaysReadableUntilMigrated) {
  std::vector<std::string> cids;
  for (int i = 0; i < 6; ++i) {
    cids.push_back(cid_of(static_cast<char>('a' + i % 3), i));
    store_fragment(cids.back(), "body " + std::to_string(i));
  }
  const fs::path old_root = media::default_lethe_root(dir.path());
  const fs::path chosen = dir.path() / "elsewhere";
  ASSERT_TRUE(call("set_lethe_path", json{{"path", chosen.string()}}.dump()).ok);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(read_fragment(cids[i]), "body " + std::to_string(i));
  // A new fragment goes to the chosen folder only.
  EXPECT_EQ(lethe::lethe_root_for_cid(dir.path(), cid_of('f', 99)), chosen);
  EXPECT_EQ(setting(kLetheFormerRootsKey), json::array({old_root.string()}).dump());

  // A restart: start-up sets the override from the settings and the former roots
  // from theirs.
  media::set_lethe_former_roots({});
  media::set_lethe_root_override(chosen);
  restore_former_lethe_roots(*store, chosen);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(read_fragment(cids[i]), "body " + std::to_string(i));

  EXPECT_TRUE(same_report(migrate(), {12, 0, 0}));  // with the sidecars
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(on_disk(*lethe::lethe_fragment_path(chosen, cids[i])));
    EXPECT_EQ(read_fragment(cids[i]), "body " + std::to_string(i));
  }
  EXPECT_FALSE(on_disk(old_root));
  EXPECT_TRUE(media::lethe_former_roots().empty());
  EXPECT_EQ(setting(kLetheFormerRootsKey), "[]");
  EXPECT_TRUE(same_report(migrate(), {0, 0, 0}));  // override and settings agree now
}

TEST_F(LetheFolderTest, AnExistingTargetIsSkippedAndLooseFilesStay) {
  const fs::path from = media::default_lethe_root(dir.path());
  const std::string kept = cid_of('a', 1), moved = cid_of('a', 2);
  store_fragment(kept, "source copy");
  store_fragment(moved, "only here");
  write_text(from / "loose.txt", "root file");
  const fs::path to = dir.path() / "lethe";  // the settings' default root
  write_text(*lethe::lethe_fragment_path(to, kept), "target copy");
  EXPECT_TRUE(same_report(migrate(), {3, 1, 0}));  // two fragments and their sidecars; one skipped
  EXPECT_EQ(read_all(*lethe::lethe_fragment_path(to, kept)), "target copy");
  EXPECT_EQ(read_all(*lethe::lethe_fragment_path(from, kept)), "source copy");
  EXPECT_EQ(read_all(*lethe::lethe_fragment_path(to, moved)), "only here");
  EXPECT_EQ(read_all(from / "loose.txt"), "root file");
  EXPECT_TRUE(on_disk(from / "a0"));  // not empty
  EXPECT_EQ(media::primary_lethe_root(dir.path()), to);
}

TEST_F(LetheFolderTest, AMissingSourceOnlyRepointsTheRoot) {
  ASSERT_FALSE(on_disk(media::default_lethe_root(dir.path())));
  EXPECT_TRUE(same_report(migrate(), {0, 0, 0}));
  EXPECT_EQ(media::primary_lethe_root(dir.path()), dir.path() / "lethe");
}

TEST_F(LetheFolderTest, ATargetInsideTheSourceIsNeverWalkedAsAShardFolder) {
  const fs::path from = media::default_lethe_root(dir.path());
  const fs::path to = from / "inner";
  store_fragment(cid_of('b', 1), "one");
  ASSERT_TRUE(store->settings().set_config(keys::kLetheCustomPath, to.string()));
  EXPECT_TRUE(same_report(migrate(), {2, 0, 0}));
  EXPECT_EQ(read_all(*lethe::lethe_fragment_path(to, cid_of('b', 1))), "one");
  EXPECT_FALSE(on_disk(to / "inner"));
  EXPECT_EQ(read_fragment(cid_of('b', 1)), "one");
}

// A root holding nothing but shard folders, none being written into, goes to a
// target that is not there yet in one rename: the same folder, under the new
// name.
TEST_F(LetheFolderTest, ARootOfShardFoldersAloneMovesInOneRename) {
  const fs::path from = media::default_lethe_root(dir.path());
  const fs::path to = dir.path() / "lethe";
  for (int i = 0; i < 3; ++i) store_fragment(cid_of(static_cast<char>('a' + i), i), "body " + std::to_string(i));
  struct stat before {};
  ASSERT_EQ(::stat(from.c_str(), &before), 0);
  EXPECT_TRUE(same_report(migrate(), {6, 0, 0}));
  struct stat after {};
  ASSERT_EQ(::stat(to.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the root was moved folder by folder";
  EXPECT_FALSE(on_disk(from));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_fragment(cid_of(static_cast<char>('a' + i), i)), "body " + std::to_string(i));
  }
  EXPECT_TRUE(media::lethe_former_roots().empty());
  EXPECT_EQ(media::primary_lethe_root(dir.path()), to);
}

// A shard folder the target lacks goes over whole (the same folder, so a reader
// never finds it half moved); one that an ingest is still writing into is
// moved fragment by fragment, its unfinished file left to its writer.
TEST_F(LetheFolderTest, AShardFolderMovesWholeUnlessSomethingInItIsStillBeingWritten) {
  const fs::path from = media::default_lethe_root(dir.path());
  const fs::path to = dir.path() / "lethe";
  store_fragment(cid_of('a', 1), "one");
  store_fragment(cid_of('b', 1), "two");
  store_fragment(cid_of('b', 2), "three");
  const std::string unfinished = cid_of('a', 2) + ".part";
  write_text(from / "a0" / unfinished, "half");
  struct stat before {};
  ASSERT_EQ(::stat((from / "b0").c_str(), &before), 0);

  EXPECT_TRUE(same_report(migrate(), {6, 0, 0}));  // three fragments and their sidecars
  struct stat after {};
  ASSERT_EQ(::stat((to / "b0").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "b0 was moved file by file";
  EXPECT_FALSE(on_disk(from / "b0"));
  EXPECT_EQ(read_all(from / "a0" / unfinished), "half");
  EXPECT_FALSE(on_disk(to / "a0" / unfinished));
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {cid_of('a', 1), "one"}, {cid_of('b', 1), "two"}, {cid_of('b', 2), "three"}};
  for (const auto& [cid, body] : bodies) {
    EXPECT_EQ(read_all(*lethe::lethe_fragment_path(to, cid)), body);
    EXPECT_EQ(read_fragment(cid), body);
  }
  // The unfinished file keeps its root searchable.
  EXPECT_EQ(media::lethe_former_roots(), std::vector<fs::path>{from});
}

// Two file systems: a rename cannot cross, so every fragment is copied.
class LetheCrossDeviceTest : public LetheFolderTest {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    shm = fs::path("/dev/shm") / fmt::format("lethe-folder-test-{}", ::getpid());
    fs::remove_all(shm);
    fs::create_directories(shm);
    media::set_lethe_root_override(shm / "lethe");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(shm, ec);
  }
  fs::path shm;
};

TEST_F(LetheCrossDeviceTest, FragmentsAreCopiedAcrossAndTheSourcesRemoved) {
  std::vector<std::string> cids;
  for (int i = 0; i < 4; ++i) {
    cids.push_back(cid_of('c', i));
    store_fragment(cids.back(), std::string(10'000 + i, 'x'));
  }
  EXPECT_TRUE(same_report(migrate(), {8, 0, 0}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_all(*lethe::lethe_fragment_path(dir.path() / "lethe", cids[i])), std::string(10'000 + i, 'x'));
  }
  EXPECT_FALSE(on_disk(shm / "lethe"));
  EXPECT_TRUE(media::lethe_former_roots().empty());
}

TEST_F(LetheCrossDeviceTest, ACopyFailingHalfWayLeavesNothingUnderTheFragmentsName) {
  const std::string big = cid_of('d', 1), small = cid_of('d', 2);
  store_fragment(big, std::string(256 * 1024, 'b'));
  store_fragment(small, "s");
  const fs::path to = dir.path() / "lethe";
  bool placement_moved = false;
  // The real copy, with the file system refusing to grow a file past 64 KiB: the
  // large fragment fails part way, the small one and the sidecars go through.
  const CopyFileFn limited = [&](const fs::path& from, const fs::path& target) {
    placement_moved = placement_moved || lethe::lethe_root_for_cid(dir.path(), cid_of('e', 7)) == to;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small_files = old;
    small_files.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small_files);
    Status copied = copy_file_contents(from, target);
    setrlimit(RLIMIT_FSIZE, &old);
    return copied;
  };
  const ui::MoveReport report = migrate_lethe_roots(*store, dir.path(), limited);
  EXPECT_TRUE(same_report(report, {3, 0, 1}));
  EXPECT_TRUE(placement_moved);  // new fragments went to the target while it ran
  const fs::path target = *lethe::lethe_fragment_path(to, big);
  EXPECT_FALSE(on_disk(target));
  fs::path temp = target;
  temp += kMigratingSuffix;
  EXPECT_FALSE(on_disk(temp));
  // The source is whole and still found; its root stays searchable, also after a
  // restart.
  EXPECT_EQ(read_fragment(big), std::string(256 * 1024, 'b'));
  EXPECT_EQ(read_fragment(small), "s");
  EXPECT_EQ(media::lethe_former_roots(), std::vector<fs::path>{shm / "lethe"});
  EXPECT_EQ(setting(kLetheFormerRootsKey), json::array({(shm / "lethe").string()}).dump());
  // A later run with room finishes it.
  EXPECT_TRUE(same_report(migrate_lethe_roots(*store, dir.path()), {1, 0, 0}));
  EXPECT_EQ(read_all(target), std::string(256 * 1024, 'b'));
  EXPECT_TRUE(media::lethe_former_roots().empty());
}

}  // namespace
}  // namespace quorbelle::desktop::commands
