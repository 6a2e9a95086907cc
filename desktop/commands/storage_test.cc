// The storage commands on real stores in temporary data folders. Every moving
// command is checked against a hash of the file trees before and after: each
// SHA-256 present before is still present after, in one place or in two.
#include "desktop/commands/storage.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/lethe/storage.h"
#include "desktop/commands/lethe_folder.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/server/media_server.h"
#include "core/media/server/server_testing.h"
#include "core/store/config_keys.h"
#include "core/ui/to_json.h"
#include "desktop/commands/storage_files.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/state/storage_volume.h"
#include "desktop/state/storage_volume_runtime.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace keys = store::config_keys;
using nlohmann::json;

std::string cid_of(std::string_view content) { return media::compute_cid(as_bytes(content)); }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SHA-256 of every regular file below the roots (links not followed).
std::set<std::string> hashes(const std::vector<fs::path>& roots) {
  std::set<std::string> out;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file() && !it->is_symlink()) out.insert(sha256_hex(as_bytes(read(it->path()))));
    }
  }
  return out;
}

void expect_nothing_lost(const std::set<std::string>& before, const std::set<std::string>& after) {
  for (const std::string& h : before) EXPECT_TRUE(after.count(h)) << "content " << h << " is gone";
}

// Drops the capabilities that let root read and list what its mode bits
// refuse, for the calling thread, and raises them again when it goes.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutDacOverride() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

// A second volume for moves between file systems, when the machine has one.
std::optional<fs::path> other_volume(const fs::path& here) {
  struct stat a {}, b {};
  if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  return fs::path("/dev/shm");
}

class StorageTest : public testing::CommandsTest {
 protected:
  // The Vezuz roots are the process's: no test leaves its own to the next.
  ~StorageTest() override {
    media::set_lethe_root_override(std::nullopt);
    media::set_lethe_former_roots({});
  }
  fs::path media() const { return dir / "media"; }
  fs::path custom() const { return dir / "custom"; }

  // A file named by its CID (upper case on request) with its side file.
  std::string put_cid(const fs::path& folder, const std::string& content, bool upper_case = false,
                      std::string_view mime = "image/jpeg") {
    const std::string cid = cid_of(content);
    const std::string name = upper_case ? upper(cid) : cid;
    put(folder / name, content);
    put(folder / (name + ".mime"), mime);
    return cid;
  }
  void group(const std::string& id, const std::string& name) {
    wire::Group g;
    g.id = id;
    g.name = name;
    ASSERT_TRUE(store->groups().save_group(g));
  }
  void message(const std::string& group_id, const std::string& cid) {
    wire::ChatMessage m;
    m.id = fmt::format("m-{}", ++messages_);
    m.group_id = group_id;
    m.sender_peer_id = peer.to_bytes();
    m.timestamp = 1000 + messages_;
    m.media_cid = cid;
    m.media_type = "image/jpeg";
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  void set(std::string_view key, const std::string& value) { ASSERT_TRUE(store->settings().set_config(key, value)); }
  std::optional<std::string> setting(std::string_view key) {
    auto v = store->settings().get_config(key);
    return v ? *v : std::nullopt;
  }
  std::optional<std::string> index(const std::string& cid) {
    auto v = store->media().get_media_path(cid);
    return v ? *v : std::nullopt;
  }
  // The report of a moving command, or its error text as {"error": text}.
  json run(const std::string& name, const std::string& args = "{}") {
    CommandReply r = call(name, args);
    if (!r.ok) return json{{"error", r.text}};
    return json::parse(r.text);
  }
  static json counts(std::uint32_t moved, std::uint32_t skipped, std::uint32_t errors) {
    return json{{"moved", moved}, {"skipped", skipped}, {"errors", errors}};
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : events.events())
      if (e.name == kMigrateProgressEvent) out.push_back(json::parse(e.payload));
    return out;
  }
  std::set<std::string> tree() { return hashes({media(), custom()}); }

  int messages_ = 0;
};

const std::string kGroupG = cid_of("group G");
const std::string kGroupH = cid_of("group H (not stored)");

// ---------------------------------------------------------------- migrate_media

TEST_F(StorageTest, MigrateMediaSortsEveryEntryAndMovesOnlyMedia) {
  group(kGroupG, "Fotos de verano!");
  const std::string a = put_cid(media(), "photo of group G");
  message(kGroupG, a);
  const std::string b = put_cid(media(), "photo of a group no longer stored");
  message(kGroupH, b);
  const std::string c = put_cid(media() / "_shared", "a shared file nobody posted");
  const std::string d = put_cid(media(), "an upper-case name", /*upper_case=*/true);
  put(media() / "notes.txt", "notes");
  put(media() / "Album" / "x.json", "{}");
  // Never media: a running download, the Vezuz store of the older layout with its
  // marker, files two levels down, a lone side file, a temporary file.
  const std::string e = cid_of("a download under way");
  put(media() / (e + ".part"), "half of it");
  put(media() / (e + ".partmeta"), "{\"chunks\":\"c0\"}");
  const std::string frag = cid_of("a Vezuz fragment");
  put(media() / "lethe" / frag.substr(0, 2) / frag, "a Vezuz fragment");
  ASSERT_TRUE(state::write_volume_marker(media() / "lethe", state::kLetheRole));
  const std::string marker_before = read(media() / "lethe" / state::kVolumeMarkerFileName);
  put(media() / "deep" / "sub" / "file.bin", "two levels down");
  put(media() / "orphan.mime", "image/png");
  put(media() / (cid_of("being written") + ".tmp-123-4"), "being");

  ASSERT_TRUE(call("set_media_path", json{{"path", custom().string()}}.dump()).ok);
  const auto before = tree();
  EXPECT_EQ(run("migrate_media"), counts(6, 0, 0));

  const std::string g_folder = "Fotos_de_verano_" + kGroupG;
  const std::string h_folder = "group_" + kGroupH;
  struct Where {
    fs::path path;
    std::optional<std::string> indexed_cid;  // the CID whose row must name it
  };
  const Where moved[] = {
      {custom() / g_folder / a, a},
      {custom() / g_folder / (a + ".mime"), std::nullopt},
      {custom() / h_folder / b, b},
      {custom() / "_fragments" / c, c},
      {custom() / "_fragments" / d, d},
      {custom() / "_fragments" / (d + ".mime"), std::nullopt},
      {custom() / "sin_grupo" / "notes.txt", std::nullopt},
      {custom() / "Album" / "x.json", std::nullopt},
  };
  for (const Where& w : moved) {
    EXPECT_TRUE(fs::is_regular_file(w.path)) << w.path;
    if (w.indexed_cid) {
      EXPECT_EQ(index(*w.indexed_cid), fs::relative(w.path, custom()).generic_string()) << w.path;
    }
  }
  const fs::path stayed[] = {
      media() / (e + ".part"), media() / (e + ".partmeta"), media() / "lethe" / frag.substr(0, 2) / frag,
      media() / "deep" / "sub" / "file.bin", media() / "orphan.mime",
      media() / (cid_of("being written") + ".tmp-123-4"),
  };
  for (const fs::path& p : stayed) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(read(media() / "lethe" / state::kVolumeMarkerFileName), marker_before);
  EXPECT_EQ(lethe::find_lethe_fragment(dir.path(), frag), media() / "lethe");
  EXPECT_FALSE(fs::exists(custom() / "lethe"));
  EXPECT_FALSE(fs::exists(custom() / "sin_grupo" / (e + ".part")));
  EXPECT_FALSE(index(upper(d)));
  // Emptied folders go, the source folder and folders still holding files stay.
  EXPECT_FALSE(fs::exists(media() / "_shared"));
  EXPECT_FALSE(fs::exists(media() / "Album"));
  EXPECT_TRUE(fs::is_directory(media() / "deep"));
  expect_nothing_lost(before, tree());

  // One event before the first move, then one per move; the byte sums add up.
  const std::vector<json> p = progress();
  ASSERT_EQ(p.size(), 7u);
  std::uint64_t sizes = 0;
  for (std::string_view content : {"photo of group G", "photo of a group no longer stored",
                                     "a shared file nobody posted", "an upper-case name", "notes", "{}"})
    sizes += content.size();
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i]["moved"], i);
    EXPECT_EQ(p[i]["total_files"], 6);
    EXPECT_EQ(p[i]["total_bytes"], sizes);
  }
  EXPECT_EQ(p.front()["bytes_moved"], 0);
  EXPECT_EQ(p.back()["bytes_moved"], sizes);

  // A second run has nothing to move and loses nothing.
  EXPECT_EQ(run("migrate_media"), counts(0, 0, 0));
  expect_nothing_lost(before, tree());
}

TEST_F(StorageTest, MigrateMediaStartingConditions) {
  EXPECT_EQ(run("migrate_media"), (json{{"error", kNoCustomFolder}}));
  set(keys::kMediaCustomPath, "");
  EXPECT_EQ(run("migrate_media"), (json{{"error", kNoCustomFolder}}));
  EXPECT_TRUE(progress().empty());

  set(keys::kMediaCustomPath, custom().string());
  EXPECT_EQ(run("migrate_media"), counts(0, 0, 0));  // no "media" folder at all
  EXPECT_TRUE(progress().empty());

  fs::create_directories(media());
  EXPECT_EQ(run("migrate_media"), counts(0, 0, 0));
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0], (json{{"moved", 0}, {"total_files", 0}, {"total_bytes", 0}, {"bytes_moved", 0}}));
}

// A name says nothing about what a file holds: the copy at the destination is
// judged by its bytes before the source goes.
TEST_F(StorageTest, MigrateMediaJudgesCollisionsByContent) {
  set(keys::kMediaCustomPath, custom().string());
  const fs::path frags = custom() / "_fragments";
  // Good copy there already: the source is a duplicate.
  const std::string dup = put_cid(media(), "already copied");
  put(frags / dup, "already copied");
  // Truncated copy there (a cross-volume copy that died): replaced by the source.
  const std::string cut = put_cid(media(), "copied only in part before the crash");
  put(frags / cut, "copied only");
  // A 64-hex name over bytes that are not its hash, and a foreign file there.
  const std::string liar = cid_of("the name of something else");
  put(media() / liar, "not what the name says");
  put(frags / liar, "not that either");
  // Names, not CIDs: the same bytes make the source go, other bytes keep both.
  put(media() / "same.txt", "same bytes");
  put(custom() / "sin_grupo" / "same.txt", "same bytes");
  put(media() / "other.txt", "mine");
  put(custom() / "sin_grupo" / "other.txt", "theirs");
  // The index already names an existing file under the custom folder.
  group(kGroupG, "G");
  const std::string recorded = put_cid(media(), "recorded elsewhere");
  message(kGroupG, recorded);
  put(custom() / "elsewhere" / recorded, "recorded elsewhere");
  ASSERT_TRUE(store->media().set_media_path(recorded, "elsewhere/" + recorded));

  auto before = tree();
  before.erase(sha256_hex(as_bytes("copied only")));  // the truncated copy is meant to go
  EXPECT_EQ(run("migrate_media"), counts(1, 4, 1));
  expect_nothing_lost(before, tree());

  EXPECT_FALSE(fs::exists(media() / dup));
  EXPECT_EQ(read(frags / dup), "already copied");
  EXPECT_TRUE(fs::exists(frags / (dup + ".mime")));
  EXPECT_FALSE(fs::exists(media() / cut));
  EXPECT_EQ(read(frags / cut), "copied only in part before the crash");
  EXPECT_EQ(index(cut), "_fragments/" + cut);
  EXPECT_EQ(read(media() / liar), "not what the name says");
  EXPECT_EQ(read(frags / liar), "not that either");
  EXPECT_FALSE(fs::exists(media() / "same.txt"));
  EXPECT_EQ(read(media() / "other.txt"), "mine");
  EXPECT_EQ(read(custom() / "sin_grupo" / "other.txt"), "theirs");
  EXPECT_TRUE(fs::exists(media() / recorded));
}

// With the custom folder set to the default folder itself, whatever lies in its
// place already stays (never deleted as its own duplicate).
TEST_F(StorageTest, MigrateMediaIntoTheDefaultFolderItself) {
  set(keys::kMediaCustomPath, media().string());
  group(kGroupG, "G");
  const std::string placed = put_cid(media() / ("G_" + kGroupG), "already in its group folder");
  message(kGroupG, placed);
  const std::string fragment = put_cid(media() / "_fragments", "already a fragment");
  put(media() / "Album" / "x.json", "{}");
  const std::string loose = put_cid(media(), "loose at the top");
  const auto before = tree();
  EXPECT_EQ(run("migrate_media"), counts(1, 3, 0));
  EXPECT_EQ(read(media() / ("G_" + kGroupG) / placed), "already in its group folder");
  EXPECT_EQ(read(media() / "_fragments" / fragment), "already a fragment");
  EXPECT_EQ(read(media() / "Album" / "x.json"), "{}");
  EXPECT_EQ(read(media() / "_fragments" / loose), "loose at the top");
  expect_nothing_lost(before, tree());
}

// A file stored under its own name keeps its place relative to the root, and
// its side file (kept in "_fragments" by the group store) follows it.
TEST_F(StorageTest, MigrateMediaKeepsNamedFilesFindableWithTheirType) {
  set(keys::kMediaCustomPath, custom().string());
  const std::string cid = cid_of("stored under a name");
  put(media() / "Trip" / "beach.jpg", "stored under a name");
  put(media() / "_fragments" / (cid + ".mime"), "image/png");
  ASSERT_TRUE(store->media().set_media_path(cid, "Trip/beach.jpg"));
  const auto before = tree();
  EXPECT_EQ(run("migrate_media"), counts(1, 0, 0));
  auto file = media::read_media_file(dir.path(), custom(), cid, index(cid));
  ASSERT_TRUE(file);
  EXPECT_EQ(as_chars(file->bytes), "stored under a name");
  EXPECT_EQ(file->mime, "image/png");
  EXPECT_FALSE(fs::exists(media() / "_fragments"));
  expect_nothing_lost(before, tree());
}

TEST_F(StorageTest, DestinationFolderNamesAreOnePlainComponent) {
  set(keys::kMediaCustomPath, custom().string());
  // On Linux "\" and ":" are plain characters of a folder name; as names of the
  // destination folder they are refused all the same.
  put(media() / "a\\b" / "x.txt", "backslash");
  put(media() / "c:d" / "y.txt", "colon");
  put(media() / "fine" / "z.txt", "fine");
  const auto before = tree();
  EXPECT_EQ(run("migrate_media"), counts(1, 0, 2));
  EXPECT_TRUE(fs::exists(media() / "a\\b" / "x.txt"));
  EXPECT_TRUE(fs::exists(media() / "c:d" / "y.txt"));
  EXPECT_TRUE(fs::exists(custom() / "fine" / "z.txt"));
  expect_nothing_lost(before, tree());
}

TEST_F(StorageTest, OneMovingCommandAtATime) {
  set(keys::kMediaCustomPath, custom().string());
  std::vector<std::string> cids;
  for (int i = 0; i < 50; ++i) cids.push_back(put_cid(media(), fmt::format("file {}", i)));
  const auto before = tree();
  testing::Reply first = start("migrate_media", "{}");
  testing::Reply second = start("migrate_media", "{}");
  testing::Reply third = start("consolidate_fragments", "{}");
  ASSERT_TRUE(run_until([&] { return first->has_value() && second->has_value() && third->has_value(); }));
  int busy = 0;
  for (const testing::Reply& r : {first, second, third}) {
    if (!(*r)->ok) {
      EXPECT_EQ((*r)->text, kStorageBusy);
      ++busy;
    }
  }
  EXPECT_EQ(busy, 2);
  EXPECT_TRUE((*first)->ok) << (*first)->text;
  EXPECT_EQ(json::parse((*first)->text), counts(50, 0, 0));
  for (const std::string& cid : cids) EXPECT_TRUE(fs::exists(custom() / "_fragments" / cid));
  expect_nothing_lost(before, tree());
  // Once done, the next one runs.
  EXPECT_EQ(run("migrate_media"), counts(0, 0, 0));
}

// ---------------------------------------------------------------- between volumes

class CrossVolumeTest : public StorageTest {
 protected:
  void SetUp() override {
    auto shm = other_volume(dir.path());
    if (!shm) GTEST_SKIP() << "no second file system at /dev/shm";
    far_ = *shm / fmt::format("qb-storage-test-{}-{}", ::getpid(), ++counter_);
    fs::remove_all(far_);
    set(keys::kMediaCustomPath, far_.string());
  }
  void TearDown() override {
    if (!immutable_.empty()) (void)::system(fmt::format("chattr -i '{}' 2>/dev/null", immutable_.string()).c_str());
    std::error_code ec;
    if (!far_.empty()) fs::remove_all(far_, ec);
  }
  std::set<std::string> far_tree() { return hashes({media(), far_}); }

  fs::path far_;
  fs::path immutable_;  // made mutable again at the end, so the folder can go
  static inline int counter_ = 0;
};

TEST_F(CrossVolumeTest, CopyFallbackCountsAndReportsAsARename) {
  group(kGroupG, "G");
  const std::string a = put_cid(media(), "first");
  message(kGroupG, a);
  const std::string b = put_cid(media(), "second, a little longer");
  put(media() / "Album" / "x.json", "{\"third\":true}");
  const auto before = far_tree();
  EXPECT_EQ(run("migrate_media"), counts(3, 0, 0));
  EXPECT_EQ(read(far_ / ("G_" + kGroupG) / a), "first");
  EXPECT_EQ(read(far_ / ("G_" + kGroupG) / (a + ".mime")), "image/jpeg");
  EXPECT_EQ(read(far_ / "_fragments" / b), "second, a little longer");
  EXPECT_EQ(read(far_ / "Album" / "x.json"), "{\"third\":true}");
  EXPECT_FALSE(fs::exists(media() / a));
  EXPECT_FALSE(fs::exists(media() / b));
  // No temporary file is left beside the copies.
  for (const auto& e : fs::recursive_directory_iterator(far_))
    EXPECT_FALSE(storage::is_never_moved_name(e.path().filename().string())) << e.path();
  const std::vector<json> p = progress();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p.back()["moved"], 3);
  EXPECT_EQ(p.back()["bytes_moved"], 5 + 23 + 14);
  expect_nothing_lost(before, far_tree());
}

TEST_F(CrossVolumeTest, TruncatedDestinationNeverCostsTheSource) {
  const std::string content(300000, 'v');
  const std::string cid = put_cid(media(), content);
  put(far_ / "_fragments" / cid, content.substr(0, 4096));  // what a copy that died leaves
  auto before = far_tree();
  before.erase(sha256_hex(as_bytes(content.substr(0, 4096))));  // the truncated copy is meant to go
  EXPECT_EQ(run("migrate_media"), counts(1, 0, 0));
  EXPECT_EQ(read(far_ / "_fragments" / cid), content);
  EXPECT_FALSE(fs::exists(media() / cid));
  expect_nothing_lost(before, far_tree());
}

TEST_F(CrossVolumeTest, SourceThatCannotGoStaysAndTheNextRunFinishes) {
  const std::string cid = put_cid(media(), "kept in place by the file system");
  // An immutable file can be read but neither renamed nor deleted, not even by root.
  if (::system(fmt::format("chattr +i '{}' 2>/dev/null", (media() / cid).string()).c_str()) != 0)
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  immutable_ = media() / cid;
  const auto before = far_tree();
  EXPECT_EQ(run("migrate_media"), counts(0, 0, 1));  // copied, but the source cannot be deleted
  EXPECT_EQ(read(media() / cid), "kept in place by the file system");
  EXPECT_EQ(read(far_ / "_fragments" / cid), "kept in place by the file system");
  ASSERT_EQ(::system(fmt::format("chattr -i '{}'", (media() / cid).string()).c_str()), 0);
  EXPECT_EQ(run("migrate_media"), counts(0, 1, 0));  // the good copy there makes the source a duplicate
  EXPECT_FALSE(fs::exists(media() / cid));
  expect_nothing_lost(before, far_tree());
}

TEST_F(CrossVolumeTest, UnreadableSourceIsAnErrorAndLosesNothing) {
  const std::string cid = put_cid(media(), "nobody may read this");
  ::chmod((media() / cid).c_str(), 0);
  const auto before = far_tree();
  Result<ui::MoveReport> report = [&] {
    WithoutDacOverride unprivileged;
    return run_migrate_media(*app, nullptr);
  }();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(json::parse(ui::to_json(*report)), counts(0, 0, 1));
  EXPECT_TRUE(fs::exists(media() / cid));
  EXPECT_FALSE(fs::exists(far_ / "_fragments" / cid));
  for (const auto& e : fs::recursive_directory_iterator(far_))
    EXPECT_FALSE(storage::is_never_moved_name(e.path().filename().string())) << e.path();
  ::chmod((media() / cid).c_str(), 0644);
  expect_nothing_lost(before, far_tree());
}

// ---------------------------------------------------------------- consolidate_fragments

TEST_F(StorageTest, ConsolidateFragmentsGathersWhatNoMessageCarries) {
  group(kGroupG, "G");
  const fs::path gdir = media() / ("G_" + kGroupG);
  const std::string carried = put_cid(gdir, "carried by a message");
  message(kGroupG, carried);
  const std::string loose = put_cid(gdir, "a loose fragment in a group folder", /*upper_case=*/true);
  put(gdir / "holiday.jpg", "a named file");
  put(gdir / "orphan-one.mime", "image/png");  // its file is gone; "_fragments" has none
  put(gdir / "orphan-two.mime", "image/gif");  // "_fragments" already has one
  put(media() / "_fragments" / "orphan-two.mime", "image/gif");
  const std::string shared = put_cid(media() / "_shared", "shared, carried by nothing");
  const std::string dup = put_cid(media() / "_shared", "already gathered");
  put(media() / "_fragments" / dup, "already gathered");
  const std::string top = put_cid(media(), "loose at the top");
  put(media() / state::kVolumeMarkerFileName, "{}");
  put(media() / (cid_of("x") + ".part"), "partial");
  put(media() / "deep" / "er" / cid_of("deep"), "deep");
  // The Vezuz store of the older layout is not the media's: its marker and
  // whatever lies in it stay.
  ASSERT_TRUE(state::write_volume_marker(media() / "lethe", state::kLetheRole));
  const std::string in_lethe = put_cid(media() / "lethe", "a file of the Vezuz folder");

  const auto before = tree();
  // Skipped: the carried CID, the named file, the duplicate.
  EXPECT_EQ(run("consolidate_fragments"), counts(3, 3, 0));
  const fs::path frags = media() / "_fragments";
  EXPECT_TRUE(fs::exists(gdir / carried));
  EXPECT_TRUE(fs::exists(gdir / "holiday.jpg"));
  EXPECT_EQ(read(frags / loose), "a loose fragment in a group folder");
  EXPECT_EQ(read(frags / (loose + ".mime")), "image/jpeg");
  EXPECT_EQ(index(loose), "_fragments/" + loose);
  EXPECT_FALSE(index(upper(loose)));
  EXPECT_EQ(read(frags / shared), "shared, carried by nothing");
  EXPECT_EQ(index(shared), "_fragments/" + shared);
  EXPECT_FALSE(fs::exists(media() / "_shared" / dup));
  EXPECT_EQ(read(frags / top), "loose at the top");
  EXPECT_EQ(read(frags / "orphan-one.mime"), "image/png");
  EXPECT_FALSE(fs::exists(gdir / "orphan-two.mime"));
  EXPECT_TRUE(fs::exists(media() / state::kVolumeMarkerFileName));
  EXPECT_TRUE(fs::exists(media() / (cid_of("x") + ".part")));
  EXPECT_TRUE(fs::exists(media() / "deep" / "er" / cid_of("deep")));
  EXPECT_TRUE(fs::exists(media() / "lethe" / in_lethe));
  EXPECT_TRUE(fs::exists(media() / "lethe" / state::kVolumeMarkerFileName));
  expect_nothing_lost(before, tree());

  // Nothing left to gather: what stays in the subfolders is counted again.
  EXPECT_EQ(run("consolidate_fragments"), counts(0, 2, 0));
}

TEST_F(StorageTest, ConsolidateReplacesATruncatedFragmentAndKeepsAnUnprovenOne) {
  const std::string good = put_cid(media() / "_shared", "the whole fragment");
  put(media() / "_fragments" / good, "the whole");
  const std::string liar = cid_of("named after other bytes");
  put(media() / "_shared" / liar, "these bytes");
  put(media() / "_fragments" / liar, "those bytes");
  auto before = tree();
  before.erase(sha256_hex(as_bytes("the whole")));  // the truncated copy is meant to go
  EXPECT_EQ(run("consolidate_fragments"), counts(1, 0, 1));
  EXPECT_EQ(read(media() / "_fragments" / good), "the whole fragment");
  EXPECT_EQ(read(media() / "_shared" / liar), "these bytes");
  EXPECT_EQ(read(media() / "_fragments" / liar), "those bytes");
  expect_nothing_lost(before, tree());
}

// ---------------------------------------------------------------- migrate_media_to_default

TEST_F(StorageTest, MigrateToDefaultFlattensMediaAndIndexesOnlyContent) {
  EXPECT_EQ(run("migrate_media_to_default"), (json{{"error", kNoCustomFolder}}));
  EXPECT_FALSE(fs::exists(media()));

  set(keys::kMediaCustomPath, custom().string());
  ASSERT_TRUE(state::write_volume_marker(custom(), state::kMediaRole));
  const std::string a = put_cid(custom() / ("G_" + kGroupG), "group photo");
  const std::string up = put_cid(custom() / "_fragments", "upper-case fragment", /*upper_case=*/true);
  put(custom() / "Album" / "notes.txt", "not content-named");
  // A file stored under its own name, found through the index.
  const std::string named = cid_of("stored under a name");
  put(custom() / "Trip" / "beach.jpg", "stored under a name");
  put(custom() / "_fragments" / (named + ".mime"), "image/png");
  ASSERT_TRUE(store->media().set_media_path(named, "Trip/beach.jpg"));
  // A namesake in the default folder keeps the file and its folder where they are.
  const std::string taken = put_cid(custom() / "Kept", "already in default");
  put(media() / taken, "already in default");
  // Never moved: a Vezuz store inside the custom folder, a partial file, a lone side file.
  const std::string frag = cid_of("vezuz");
  put(custom() / "lethe" / frag.substr(0, 2) / frag, "vezuz");
  ASSERT_TRUE(state::write_volume_marker(custom() / "lethe", state::kLetheRole));
  put(custom() / "G2" / (frag + ".part"), "part");
  put(custom() / "G2" / "lonely.mime", "image/png");
  put(custom() / "top.bin", "at the top");

  const auto before = tree();
  EXPECT_EQ(run("migrate_media_to_default"), counts(4, 1, 0));
  EXPECT_EQ(read(media() / a), "group photo");
  EXPECT_EQ(read(media() / (a + ".mime")), "image/jpeg");
  EXPECT_EQ(index(a), a);
  EXPECT_EQ(read(media() / up), "upper-case fragment");
  EXPECT_EQ(index(up), up);
  EXPECT_FALSE(index(upper(up)));
  EXPECT_EQ(read(media() / "notes.txt"), "not content-named");
  EXPECT_FALSE(index("notes.txt"));
  EXPECT_EQ(read(media() / named), "stored under a name");
  EXPECT_EQ(read(media() / (named + ".mime")), "image/png");
  EXPECT_EQ(index(named), named);
  EXPECT_TRUE(fs::exists(custom() / "Kept" / taken));
  EXPECT_TRUE(fs::exists(custom() / "lethe" / state::kVolumeMarkerFileName));
  EXPECT_TRUE(fs::exists(custom() / "lethe" / frag.substr(0, 2) / frag));
  EXPECT_TRUE(fs::exists(custom() / "G2" / (frag + ".part")));
  EXPECT_TRUE(fs::exists(custom() / "G2" / "lonely.mime"));
  EXPECT_TRUE(fs::exists(custom() / "top.bin"));
  EXPECT_FALSE(fs::exists(custom() / ("G_" + kGroupG)));
  EXPECT_FALSE(fs::exists(custom() / "Album"));
  EXPECT_EQ(setting(keys::kMediaCustomPath), custom().string());
  expect_nothing_lost(before, tree());
}

// The way there and back: every CID still opens through the media library and
// the media server.
TEST_F(StorageTest, RoundTripKeepsEveryCidReadable) {
  group(kGroupG, "Fotos");
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 4; ++i) {
    const std::string content = fmt::format("media item {}", i);
    const std::string cid = put_cid(i == 3 ? media() / "_shared" : media(), content, /*upper_case=*/i == 2);
    if (i < 2) message(kGroupG, cid);
    contents[cid] = content;
  }
  const auto before = tree();
  ASSERT_TRUE(call("set_media_path", json{{"path", custom().string()}}.dump()).ok);
  EXPECT_EQ(run("migrate_media"), counts(4, 0, 0));
  EXPECT_EQ(run("migrate_media_to_default"), counts(4, 0, 0));
  ASSERT_TRUE(call("reset_media_path").ok);
  expect_nothing_lost(before, tree());

  runtime::Runtime rt(2, 4);
  media::server::MediaServerContext ctx;
  ctx.store = store;
  ctx.data_dir = dir.path();
  auto listener = media::server::MediaListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto server = media::server::MediaServer::start(rt, std::move(*listener), std::move(ctx));
  ASSERT_TRUE(server);
  for (const auto& [cid, content] : contents) {
    auto file = media::read_media_file(dir.path(), media::media_root_dir(dir.path(), std::nullopt), cid,
                                       index(cid));
    ASSERT_TRUE(file) << cid;
    EXPECT_EQ(as_chars(file->bytes), content);
    EXPECT_EQ(file->mime, "image/jpeg");
    const std::string answer = media::server::testing::raw_request(
        (*server)->port(), media::server::testing::get_request((*server)->port(), "/media/" + cid));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 60);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + content)) << cid;
  }
  (*server)->stop();
}

// ---------------------------------------------------------------- reorganize_storage

TEST_F(StorageTest, ReorganizeSplitsTheFolderIntoMediaAndLethe) {
  EXPECT_EQ(run("reorganize_storage"), (json{{"error", kNoCustomFolderReorganize}}));
  set(keys::kMediaCustomPath, (dir / "gone").string());
  EXPECT_EQ(run("reorganize_storage"), (json{{"error", "La carpeta actual no existe: " + (dir / "gone").string()}}));

  const fs::path root = custom();
  set(keys::kMediaCustomPath, root.string());
  auto marker = state::write_volume_marker(root, state::kMediaRole);
  ASSERT_TRUE(marker);
  fs::create_directories(root / "media");
  fs::create_directories(root / "lethe");
  const std::string f1 = "ab" + cid_of("ab shard").substr(2);
  put(root / "ab" / f1, "fragment");
  put(root / "ab" / (f1 + ".mime"), "image/jpeg");
  put(root / "ab" / (f1 + ".part"), "partial");
  const std::string f2 = "0f" + cid_of("0F shard").substr(2);
  put(root / "0F" / upper(f2), "fragment");
  put(root / "x1" / "a.txt", "x1");
  put(root / "abc" / "b.txt", "abc");
  const auto before = hashes({root});
  EXPECT_EQ(run("reorganize_storage"), counts(5, 2, 0));
  EXPECT_TRUE(fs::exists(root / "lethe" / "ab" / f1));
  EXPECT_TRUE(fs::exists(root / "lethe" / "0F" / upper(f2)));
  EXPECT_TRUE(fs::exists(root / "media" / "x1" / "a.txt"));
  EXPECT_TRUE(fs::exists(root / "media" / "abc" / "b.txt"));
  EXPECT_EQ(setting(keys::kMediaCustomPath), (root / "media").string());
  auto moved_marker = state::read_volume_marker(root / "media");
  ASSERT_TRUE(moved_marker && *moved_marker);
  EXPECT_EQ((*moved_marker)->volume_id, marker->volume_id);
  EXPECT_EQ(media::lethe_root_overrides(), std::vector<fs::path>{root / "lethe"});
  expect_nothing_lost(before, hashes({root}));
  // The setting names "media" now: a second run does nothing.
  EXPECT_EQ(run("reorganize_storage"), counts(0, 0, 0));
  media::set_lethe_root_override(std::nullopt);
}

TEST_F(StorageTest, ReorganizeKeepsTheVezuzRootItLeavesSearchable) {
  // The Vezuz store beside the data folder's media; the reorganisation points new
  // fragments under the custom folder.
  const fs::path old_root = dir / "lethe";
  media::set_lethe_root_override(old_root);
  const std::string frag = cid_of("a fragment of the old root");
  put(old_root / frag.substr(0, 2) / frag, "a fragment of the old root");
  const fs::path root = custom();
  set(keys::kMediaCustomPath, root.string());
  put(root / "x1" / "a.txt", "x1");
  const json answer = run("reorganize_storage");
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_TRUE(fs::exists(root / "media" / "x1" / "a.txt"));
  EXPECT_EQ(media::primary_lethe_root(dir.path()), root / "lethe");
  EXPECT_EQ(lethe::find_lethe_fragment(dir.path(), frag), old_root);
  EXPECT_EQ(read_former_lethe_roots(*store), std::vector<fs::path>{old_root});
  // A restart brings the former root back from the setting.
  media::set_lethe_former_roots({});
  EXPECT_NE(lethe::find_lethe_fragment(dir.path(), frag), old_root);
  restore_former_lethe_roots(*store, root / "lethe");
  EXPECT_EQ(lethe::find_lethe_fragment(dir.path(), frag), old_root);
}

TEST_F(StorageTest, ReorganizeNeverGuessesShardsNorOverwrites) {
  const fs::path root = custom();
  set(keys::kMediaCustomPath, root.string());
  set(keys::kLetheCustomPath, (dir / "vezuz").string());
  put(root / "ab" / "holiday.jpg", "a user's folder that happens to be named ab");
  put(root / "cd" / ("ce" + cid_of("wrong prefix").substr(2)), "a fragment of another shard");
  put(root / "notes.txt", "mine");
  put(root / "media" / "notes.txt", "already there");
  put(root / "Album" / "one.jpg", "one");
  put(root / "Album" / "clash.jpg", "the Album's own");
  put(root / "media" / "Album" / "clash.jpg", "already in media/Album");
  put(root / "media" / "Album" / "two.jpg", "two");
  const auto before = hashes({root});
  EXPECT_EQ(run("reorganize_storage"), counts(2, 1, 2));
  EXPECT_TRUE(fs::exists(root / "media" / "ab" / "holiday.jpg"));
  EXPECT_TRUE(fs::exists(root / "media" / "cd"));
  EXPECT_FALSE(fs::exists(root / "lethe"));
  EXPECT_EQ(read(root / "notes.txt"), "mine");
  EXPECT_EQ(read(root / "media" / "notes.txt"), "already there");
  EXPECT_EQ(read(root / "media" / "Album" / "one.jpg"), "one");
  EXPECT_EQ(read(root / "Album" / "clash.jpg"), "the Album's own");
  EXPECT_EQ(read(root / "media" / "Album" / "clash.jpg"), "already in media/Album");
  EXPECT_FALSE(fs::exists(root / "Album" / "one.jpg"));
  // The installed Vezuz root is the configured one.
  EXPECT_EQ(media::lethe_root_overrides(), std::vector<fs::path>{dir / "vezuz"});
  expect_nothing_lost(before, hashes({root}));
  media::set_lethe_root_override(std::nullopt);
}

TEST_F(StorageTest, ReorganizeOfAnUnlistableRootFailsBeforeTheSettingChanges) {
  const fs::path root = custom();
  put(root / "x.txt", "x");
  set(keys::kMediaCustomPath, root.string());
  ::chmod(root.c_str(), 0300);  // may be entered and written, not listed
  Result<ui::MoveReport> report = [&] {
    WithoutDacOverride unprivileged;
    return run_reorganize_storage(*app);
  }();
  ::chmod(root.c_str(), 0755);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("No puedo leer " + root.string())) << report.error().message();
  EXPECT_EQ(setting(keys::kMediaCustomPath), root.string());
  EXPECT_TRUE(fs::exists(root / "x.txt"));
}

// ---------------------------------------------------------------- the folder commands

TEST(HoldsDataDir, IsTheDataDirectoryOrOneOfItsParentsWithLinksResolved) {
  quorbelle::testing::TempDir tmp;
  const fs::path data = tmp / "home" / "user" / "data";
  fs::create_directories(data);
  fs::create_directories(tmp / "home" / "user" / "dat");
  fs::create_symlink(tmp / "home", tmp / "link-to-home");
  fs::create_symlink(data, tmp / "link-to-data");
  struct Case {
    fs::path folder;
    bool holds;
  };
  const Case cases[] = {
      {data, true},
      {data / "", true},
      {tmp / "home" / "user", true},
      {tmp / "home", true},
      {tmp.path(), true},
      {"/", true},
      {data / ".." / ".." / "user", true},
      {tmp / "link-to-home", true},
      {tmp / "link-to-data", true},
      {data / "media", false},
      {tmp / "home" / "user" / "dat", false},  // a name that begins the same
      {tmp / "home" / "other", false},
      {tmp / "not-yet-made" / "media", false},
  };
  for (const Case& c : cases) EXPECT_EQ(storage::holds_data_dir(c.folder, data), c.holds) << c.folder;
  // Where the data directory is named through a link, its real place counts.
  EXPECT_TRUE(storage::holds_data_dir(tmp / "home" / "user", tmp / "link-to-data"));
}

TEST_F(StorageTest, TheDataDirectoryIsNeverTakenAsTheMediaFolderNorReorganized) {
  fs::create_symlink(dir.path(), dir / "self");
  for (const fs::path& folder : {dir.path(), dir / "db" / "..", dir / "self"}) {
    CommandReply refused = call("set_media_path", json{{"path", folder.string()}}.dump());
    EXPECT_FALSE(refused.ok) << folder;
    EXPECT_EQ(refused.text, fmt::format(fmt::runtime(kMediaFolderHoldsDataDir), folder.string()));
    EXPECT_EQ(setting(keys::kMediaCustomPath), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / state::kVolumeMarkerFileName));
  }
  // A folder inside it is no parent of it.
  ASSERT_TRUE(call("set_media_path", json{{"path", (dir / "mine").string()}}.dump()).ok);

  // A setting that names the data directory (written before this check) is not
  // reorganized: the database and the identity stay where they are.
  put(dir / "identity.key", "key");
  set(keys::kMediaCustomPath, dir.path().string());
  EXPECT_EQ(run("reorganize_storage"),
            (json{{"error", fmt::format(fmt::runtime(kMediaFolderHoldsDataDir), dir.path().string())}}));
  EXPECT_TRUE(fs::exists(dir / "db" / "quorbelle.db"));
  EXPECT_EQ(read(dir / "identity.key"), "key");
  EXPECT_FALSE(fs::exists(dir / "media" / "db"));
  EXPECT_EQ(setting(keys::kMediaCustomPath), dir.path().string());
}

TEST_F(StorageTest, SetMediaPathTiesTheFolderToItsVolume) {
  // A new folder gets a marker whose id is recorded.
  ASSERT_TRUE(call("set_media_path", json{{"path", custom().string()}}.dump()).ok);
  EXPECT_EQ(setting(keys::kMediaCustomPath), custom().string());
  auto marker = state::read_volume_marker(custom());
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ(setting(keys::kMediaVolumeId), (*marker)->volume_id);

  // A folder chosen before keeps its marker.
  const fs::path again = dir / "again";
  auto kept = state::write_volume_marker(again, state::kMediaRole);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(call("set_media_path", json{{"path", again.string()}}.dump()).ok);
  EXPECT_EQ(setting(keys::kMediaVolumeId), kept->volume_id);
  EXPECT_EQ((*state::read_volume_marker(again))->volume_id, kept->volume_id);

  // The Vezuz folder is refused, and nothing is recorded.
  const fs::path vezuz = dir / "vezuz";
  ASSERT_TRUE(state::write_volume_marker(vezuz, state::kLetheRole));
  CommandReply refused = call("set_media_path", json{{"path", vezuz.string()}}.dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("lethe"), std::string::npos) << refused.text;
  EXPECT_EQ(setting(keys::kMediaCustomPath), again.string());
  EXPECT_EQ(setting(keys::kMediaVolumeId), kept->volume_id);

  // A damaged marker: the folder is taken, the volume id stays as it was.
  const fs::path damaged = dir / "damaged";
  put(damaged / state::kVolumeMarkerFileName, "{not json");
  ASSERT_TRUE(call("set_media_path", json{{"path", damaged.string()}}.dump()).ok);
  EXPECT_EQ(setting(keys::kMediaCustomPath), damaged.string());
  EXPECT_EQ(setting(keys::kMediaVolumeId), kept->volume_id);

  // A folder that cannot be made (a file lies where its parent would be).
  put(dir / "plainfile", "x");
  CommandReply failed = call("set_media_path", json{{"path", (dir / "plainfile" / "sub").string()}}.dump());
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("Cannot create directory: ")) << failed.text;
  EXPECT_EQ(setting(keys::kMediaCustomPath), damaged.string());

  // An empty path names no folder: refused, nothing recorded.
  EXPECT_FALSE(call("set_media_path", R"({"path": ""})").ok);
  EXPECT_EQ(setting(keys::kMediaCustomPath), damaged.string());
}

TEST_F(StorageTest, MediaPathInfoInEveryState) {
  const platform::FakeMountTable mounts({dir / "mnt-a", dir / "mnt-b"});
  auto info = [&] { return json::parse(ui::to_json(media_path_info(*app, mounts))); };
  const std::string default_path = (dir / "media").string();

  json none = info();
  EXPECT_EQ(none, (json{{"custom_path", ""}, {"default_path", default_path}, {"volume_id", ""},
                        {"available", true}, {"relocated_to", ""}}));

  // Bootstrapped: a folder without a marker gets one, and it is remembered, so
  // the folder is still available on the next call.
  const fs::path folder = dir / "mnt-a" / "Media";
  fs::create_directories(folder);
  set(keys::kMediaCustomPath, folder.string());
  json first = info();
  EXPECT_EQ(first["available"], true);
  auto marker = state::read_volume_marker(folder);
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ(first["volume_id"], (*marker)->volume_id);
  EXPECT_EQ(setting(keys::kMediaVolumeId), (*marker)->volume_id);
  json second = info();
  EXPECT_EQ(second["available"], true);
  EXPECT_EQ(second["relocated_to"], "");

  // Relocated: the volume is mounted elsewhere now; the stored path is shown as is.
  fs::rename(dir / "mnt-a", dir / "mnt-b");
  json moved = info();
  EXPECT_EQ(moved["available"], false);
  EXPECT_EQ(moved["relocated_to"], (dir / "mnt-b" / "Media").string());
  EXPECT_EQ(moved["custom_path"], folder.string());
  EXPECT_EQ(setting(keys::kMediaCustomPath), folder.string());

  // Unavailable: nowhere to be found.
  fs::remove_all(dir / "mnt-b");
  json gone = info();
  EXPECT_EQ(gone["available"], false);
  EXPECT_EQ(gone["relocated_to"], "");

  // Reset: back to the default folder.
  ASSERT_TRUE(call("reset_media_path").ok);
  EXPECT_EQ(setting(keys::kMediaCustomPath), "");
  EXPECT_EQ(setting(keys::kMediaVolumeId), "");
  EXPECT_EQ(info(), none);
  CommandReply through_dispatcher = call("get_media_path_cmd");
  ASSERT_TRUE(through_dispatcher.ok);
  EXPECT_EQ(json::parse(through_dispatcher.text), none);
}

TEST_F(StorageTest, ResolveStorageVolumesReportsEachRole) {
  set(keys::kMediaCustomPath, (dir / "not-there").string());
  set(keys::kMediaVolumeId, "00000000-0000-4000-8000-000000000000");
  CommandReply r = call("resolve_storage_volumes");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  std::vector<std::string> roles;
  for (const auto& e : events.events())
    if (e.name == "storage-volume-status") roles.push_back(json::parse(e.payload)["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"media", "lethe"}));
}

// ---------------------------------------------------------------- single moves

TEST(StorageFiles, NamesAndNoReplaceMoves) {
  EXPECT_TRUE(storage::is_cid_shaped(cid_of("x")));
  EXPECT_TRUE(storage::is_cid_shaped(upper(cid_of("x"))));
  EXPECT_FALSE(storage::is_cid_shaped(cid_of("x") + ".part"));
  EXPECT_FALSE(storage::is_cid_shaped(cid_of("x").substr(1) + "g"));
  // The program's own partial downloads and temporaries stay; a person's
  // files of names like theirs move with the rest.
  const std::string x = cid_of("x");
  const std::string temp = media::unique_temp_beside(fs::path("a.jpg")).filename().string();
  for (const std::string& never : {std::string(".quorbelle-storage.json"), x + ".part", x + ".partmeta", x + ".tmp",
                                   x + ".mime.tmp", x + ".tmp-12-3", temp})
    EXPECT_TRUE(storage::is_never_moved_name(never)) << never;
  for (std::string_view media_name : {"a.jpg", "a.tmp-x-3", "tmp", "a.mime", "a.part", "a.partmeta", "a.tmp",
                                      "a.jpg.tmp-12-3", ".a.jpg.tmp-12"})
    EXPECT_FALSE(storage::is_never_moved_name(media_name)) << media_name;

  quorbelle::testing::TempDir tmp;
  put(tmp / "a", "a");
  put(tmp / "b", "b");
  EXPECT_EQ(storage::move_no_replace(tmp / "a", tmp / "b").kind, storage::MoveResult::Kind::kTargetExists);
  EXPECT_EQ(read(tmp / "b"), "b");
  EXPECT_EQ(read(tmp / "a"), "a");
  EXPECT_TRUE(storage::move_no_replace(tmp / "a", tmp / "c").moved());
  EXPECT_EQ(read(tmp / "c"), "a");
  EXPECT_FALSE(fs::exists(tmp / "a"));
  // An empty folder at the target is not replaced either (rename(2) would).
  fs::create_directories(tmp / "d" / "e");
  fs::create_directories(tmp / "f" / "e");
  EXPECT_EQ(storage::rename_no_replace(tmp / "d" / "e", tmp / "f" / "e"), EEXIST);
  put(tmp / "src" / "x", "x");
  put(tmp / "src" / "sub" / "y", "y");
  put(tmp / "dst" / "x", "other x");
  EXPECT_EQ(storage::copy_dir_recursive(tmp / "src", tmp / "dst").error().code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(read(tmp / "dst" / "x"), "other x");
  std::uint32_t conflicts = 0;
  EXPECT_FALSE(storage::merge_dir(tmp / "src", tmp / "dst", conflicts));
  EXPECT_EQ(conflicts, 1u);
  EXPECT_EQ(read(tmp / "dst" / "sub" / "y"), "y");
  EXPECT_EQ(read(tmp / "src" / "x"), "x");
}

}  // namespace
}  // namespace quorbelle::desktop::commands
