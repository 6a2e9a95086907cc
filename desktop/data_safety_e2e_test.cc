// What a person made survives what their machine does to the node's folders:
// the real executable, each process in a network namespace of its own, on
// copies of one data folder that a run of it made (an identity with a chosen
// name, a group with messages and a posted photo, peer lists, the person's own
// files in the media folder, some of them named like temporary files), each
// copy damaged in one way, or put on a disk that is full or read-only. Each
// start either runs and says what it found (standard error, the page), or stops
// with the reason on standard error; and the listing of the folders after it
// holds everything the person made, unchanged.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/store/sqlite.h"
#include "core/testing/temp_dir.h"
#include "desktop/testing/scratch_disk.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing::data_safety {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file under `root` by its path there, with the hash of its bytes.
using Listing = std::map<std::string, std::string>;

Listing listing(const fs::path& root) {
  Listing out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string bytes = file_text(it->path());
    const Sha256Digest digest = sha256(as_bytes(bytes));
    out[fs::relative(it->path(), root).string()] = to_hex(ByteView(digest.data(), digest.size()));
  }
  return out;
}

std::string names(const Listing& list) {
  std::string out;
  for (const auto& [path, hash] : list) out += path + "\n";
  return out;
}

// What the node writes for itself at every start, whatever else happens.
bool own_running_file(const std::string& path) {
  return path.starts_with("quorbelle.log") || path == "db/quorbelle.db-shm" || path == "js_debug.log";
}

// A process id that no process has now: a child's, once it is gone.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::optional<std::string> folder_holding(const fs::path& root, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && fs::file_size(it->path(), ec) == bytes.size() && file_text(it->path()) == bytes) {
      return fs::relative(it->path().parent_path(), root).string();
    }
  }
  return std::nullopt;
}

// The data folder of a run that did what a person does, and what is in it.
struct Seed {
  fs::path folder;         // as the node left it, its journal folded into the database
  fs::path with_journal;   // as the node left it, the journal not yet folded in
  std::string peer;
  std::string group;
  std::string photo_cid;
  std::string leftover;    // an unfinished write of that run (relative path)
  std::vector<std::string> persons;  // the person's own files in the media folder (relative paths)
};

std::string make_seed(const NamespacePair& net, const fs::path& dir, Seed& seed) {
  const fs::path photo = dir / "playa.jpg";
  if (!sh(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 '{}'", photo.string()))) {
    return "ffmpeg made no photo";
  }
  seed.folder = dir / "seed";
  seed.with_journal = dir / "seed-journal";
  if (!prepare_data_dir(seed.folder, {})) return "the data folder could not be made";
  fs::create_directories(dir / "seed-home");
  Node node(net.name(0), dir / "seed-home", seed.folder);
  if (!node.start()) return "the first start printed no page address";
  seed.peer = node.peer_id().value_or("");
  if (!node.invoke("set_display_name", {{"name", "Lucía"}}).ok) return "set_display_name failed";
  const Answer created = node.invoke("create_new_group", {{"name", "Playa"}, {"description", "verano"},
                                                          {"tags", json::array({"viajes"})}});
  if (!created.ok) return "create_new_group: " + created.text;
  seed.group = created.json().at("id");
  for (int i = 0; i < 3; ++i) {
    if (!node.invoke("send_message", {{"groupId", seed.group}, {"text", fmt::format("mensaje {}", i)}}).ok) {
      return "send_message failed";
    }
  }
  const Answer sent = node.invoke("send_media_file", {{"groupId", seed.group}, {"filePath", photo.string()},
                                                      {"mimeType", "image/jpeg"}});
  if (!sent.ok) return "send_media_file: " + sent.text;
  seed.photo_cid = sent.json().at("media_cid");
  node.stop();

  const auto group_folder = folder_holding(seed.folder / "media", file_text(photo));
  if (!group_folder) return "the posted photo is in no folder of the media folder";
  // The person's own files, some of them named as temporary files are.
  seed.persons = {"notas.tmp-2024-06", *group_folder + "/.borrador.tmp-4242", "apuntes.tmp",
                  *group_folder + "/video.part", "Mis fotos/vacaciones.jpg", "Mis fotos/lista.tmp-12-3"};
  for (const std::string& name : seed.persons) write_text(seed.folder / "media" / name, "de " + name);
  write_text(seed.folder / "known_peers.txt", "/ip4/198.18.200.7/tcp/4001/p2p/" + seed.peer + "\n");
  write_text(seed.folder / "nerve_nodes.txt", "http://198.18.200.8:8080\n");
  // A write of that run cut short, under the run's own tag.
  const std::string runs = file_text(seed.folder / "write_runs.txt");
  if (runs.size() < 16) return "the run left no record of its tag";
  seed.leftover = fmt::format("media/{}/.qb-{}-{}-0.tmp", *group_folder, runs.substr(0, 16), gone_pid());
  write_text(seed.folder / seed.leftover, "a half-written upload");

  std::error_code ec;
  fs::copy(seed.folder, seed.with_journal, fs::copy_options::recursive, ec);
  if (ec) return "the copy failed: " + ec.message();
  // The journal folded in, as a checkpoint of the node does: the pages are
  // then in the database file itself, where damage to one shows.
  auto conn = store::Connection::open(seed.folder / "db" / "quorbelle.db");
  if (!conn || !conn->exec("PRAGMA wal_checkpoint(TRUNCATE);")) return "the checkpoint failed";
  return "";
}

void cut(const fs::path& file, std::uintmax_t keep) { fs::resize_file(file, keep); }

void overwrite(const fs::path& file, std::uintmax_t at, std::size_t n) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (std::size_t i = 0; i < n; ++i) f.put(static_cast<char>((i * 151 + 7) & 0xff));
}

enum class Disk { kPlain, kReadOnly, kFull };

struct Case {
  std::string name;
  bool with_journal = false;  // the copy whose journal is not folded in
  std::function<void(const fs::path& data)> damage;
  bool runs = false;
  std::string says;             // a part of its standard error
  std::string notice;           // the kind of notice the page gets; empty for none
  bool new_store = false;       // runs on a store made anew (the group is not there)
  bool default_name = false;    // runs under the default name
  Disk disk = Disk::kPlain;
};

TEST(DataSafetyTest, DamagedStartsKeepEverythingThePersonMadeAndSayWhatTheyFound) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool)";
  }
  if (!sh("ffmpeg -version")) GTEST_SKIP() << "ffmpeg makes the posted photo";
  // Before the network namespaces, so that every mount of the test lives in
  // its own mount namespace.
  const bool disks = scratch_disks_available();
  NamespacePair net;
  ASSERT_TRUE(net.ok());
  quorbelle::testing::TempDir dir;
  Seed seed;
  ASSERT_EQ(make_seed(net, dir.path(), seed), "");

  const auto db = [](const fs::path& d) { return d / "db" / "quorbelle.db"; };
  const auto wal = [](const fs::path& d) { return d / "db" / "quorbelle.db-wal"; };
  const auto garbage = [](const fs::path& file) { write_text(file, std::string(40, '\x9c') + "garbage"); };
  const auto halve = [](const fs::path& file) { cut(file, fs::file_size(file) / 2); };
  const auto empty = [](const fs::path& file) { write_text(file, ""); };
  const fs::path key = "identity.key", phrase = "identity.mnemonic", profile = "profile.bin";
  const std::vector<Case> cases = {
      {"database missing", false, [](const fs::path& d) { fs::remove_all(d / "db"); }, true, "was missing", "store",
       true},
      {"database empty", false, [&](const fs::path& d) { empty(db(d)); }, true, "was empty", "store", true},
      {"database cut mid-page", false, [&](const fs::path& d) { cut(db(d), fs::file_size(db(d)) - 1500); }, false,
       "is damaged: it is cut short"},
      {"one page of the database garbled", false, [&](const fs::path& d) { overwrite(db(d), 2 * 4096, 4096); },
       false, "is damaged"},
      {"journal with garbage appended", true,
       [&](const fs::path& d) { std::ofstream(wal(d), std::ios::app | std::ios::binary) << std::string(3000, 'x'); },
       false, "quorbelle.db-wal is damaged"},
      {"profile empty", false, [&](const fs::path& d) { empty(d / profile); }, true, "profile", "profile", false,
       true},
      {"profile cut short", false, [&](const fs::path& d) { halve(d / profile); }, true, "profile", "profile", false,
       true},
      {"profile garbage", false, [&](const fs::path& d) { garbage(d / profile); }, true, "profile", "profile", false,
       true},
      {"profile missing", false, [&](const fs::path& d) { fs::remove(d / profile); }, true, "", "", false, true},
      {"identity key empty", false, [&](const fs::path& d) { empty(d / key); }, true},
      {"identity key cut short", false, [&](const fs::path& d) { halve(d / key); }, true},
      {"identity key garbage", false, [&](const fs::path& d) { garbage(d / key); }, true},
      {"identity key missing", false, [&](const fs::path& d) { fs::remove(d / key); }, true},
      {"seed phrase empty", false, [&](const fs::path& d) { empty(d / phrase); }, false,
       "does not hold a valid seed phrase"},
      {"seed phrase cut short", false, [&](const fs::path& d) { halve(d / phrase); }, false,
       "does not hold a valid seed phrase"},
      {"seed phrase garbage", false, [&](const fs::path& d) { garbage(d / phrase); }, false,
       "does not hold a valid seed phrase"},
      {"seed phrase missing", false, [&](const fs::path& d) { fs::remove(d / phrase); }, true},
      {"identity key garbage, seed phrase missing", false,
       [&](const fs::path& d) {
         garbage(d / key);
         fs::remove(d / phrase);
       },
       false, "identity.key is damaged"},
      {"both identity files missing", false,
       [&](const fs::path& d) {
         fs::remove(d / key);
         fs::remove(d / phrase);
       },
       false, "are missing"},
      {"read-only data folder", false, nullptr, false, "Read-only file system", "", false, false, Disk::kReadOnly},
      {"full data disk", false, nullptr, false, "not enough disk space", "", false, false, Disk::kFull},
  };

  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / fmt::format("home-{}", index);
    fs::create_directories(home);
    std::optional<ScratchDisk> disk;
    fs::path data = dir / fmt::format("case-{}", index++);
    if (c.disk == Disk::kFull) {
      if (!disks) {
        std::cout << "[ SKIPPED  ] " << c.name << ": no scratch disks on this machine\n";
        continue;
      }
      disk.emplace(dir / "images", dir / "full-disk", 48ull << 20);
      ASSERT_TRUE(disk->ok());
      data = disk->path() / "data";
    }
    if (c.disk == Disk::kReadOnly && !disks) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no private mounts on this machine\n";
      continue;
    }
    fs::copy(c.with_journal ? seed.with_journal : seed.folder, data, fs::copy_options::recursive);
    fs::remove(data / "quorbelle.log");  // the node's own, not the person's; the checks read this start's
    if (c.damage) c.damage(data);
    if (disk) {
      ASSERT_TRUE(disk->fill(1 << 20));
    }
    std::optional<ReadOnlyFolder> read_only;
    if (c.disk == Disk::kReadOnly) {
      read_only.emplace(data);
      ASSERT_TRUE(read_only->ok());
    }
    const Listing before = listing(data);

    Node node(net.name(0), home, data);
    const bool started = node.start();
    EXPECT_EQ(started, c.runs) << file_text(node.stderr_path());
    if (started) {
      EXPECT_EQ(node.peer_id().value_or(""), seed.peer);
      const Answer notices = node.invoke("get_app_notices");
      ASSERT_TRUE(notices.ok) << notices.text;
      std::vector<std::string> kinds;
      for (const json& n : notices.json()) kinds.push_back(n.value("kind", ""));
      EXPECT_EQ(kinds, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice})
          << notices.text;
      const Answer info = node.invoke("get_node_info");
      ASSERT_TRUE(info.ok) << info.text;
      const std::string name = info.json().value("display_name", "");
      EXPECT_TRUE(c.default_name ? name.starts_with("anon_") : name == "Lucía") << name;
      const Answer messages = node.invoke("get_messages", {{"groupId", seed.group}, {"limit", 500}});
      const std::size_t shown = messages.ok && messages.json().is_array() ? messages.json().size() : 0;
      EXPECT_EQ(shown, c.new_store ? 0u : 4u) << messages.text;
      if (c.name == "seed phrase missing") {
        const Answer phrase_answer = node.invoke("get_seed_phrase");
        EXPECT_FALSE(phrase_answer.ok) << phrase_answer.text;
      }
      node.stop();
      EXPECT_EQ(node.wait_exit(1s), 0);
    } else {
      EXPECT_EQ(node.wait_exit(30s), 101);
    }
    const std::string err = file_text(node.stderr_path());
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }

    read_only.reset();
    if (disk) disk->unfill();
    const Listing after = listing(data);
    for (const auto& [path, hash] : before) {
      if (own_running_file(path)) continue;
      // A running node keeps its database and rewrites its key from the phrase;
      // the rest is the person's and stays as it was.
      if (c.runs && (path.starts_with("db/") || path == "identity.key" || path == "write_runs.txt")) continue;
      if (c.runs && path == seed.leftover) {
        EXPECT_EQ(after.count(path), 0u) << "the cut-short write of the earlier run is still there";
        continue;
      }
      const auto kept = after.find(path);
      EXPECT_TRUE(kept != after.end() && kept->second == hash) << path << " is gone or changed\n" << names(after);
    }
    for (const std::string& person : seed.persons) EXPECT_EQ(after.count("media/" + person), 1u) << person;
    if (!c.runs) {
      for (const auto& [path, hash] : after) {
        EXPECT_TRUE(before.count(path) > 0 || own_running_file(path)) << "a start that stopped made " << path;
      }
    }
    if (c.runs && !fs::exists(data / phrase)) {
      EXPECT_EQ(after.at("identity.key"), before.count("identity.key") ? before.at("identity.key") : "")
          << "the key file alone is the identity: it stays as it is";
    }
  }
}

// Whether some file under `root` holds a proper beginning of `bytes` and no
// more: a copy cut short that something could take for the item.
std::optional<std::string> short_copy_under(const fs::path& root, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::uintmax_t size = fs::file_size(it->path(), type_ec);
    if (type_ec || size == 0 || size >= bytes.size()) continue;
    if (bytes.compare(0, size, file_text(it->path())) == 0) return it->path().string();
  }
  return std::nullopt;
}

std::optional<std::string> whole_copy_under(const fs::path& root, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && fs::file_size(it->path(), type_ec) == bytes.size() &&
        file_text(it->path()) == bytes) {
      return it->path().string();
    }
  }
  return std::nullopt;
}

// The lines of `file` that hold `text`.
std::string lines_with(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

std::size_t count_in(const fs::path& file, const std::string& text) {
  const std::string all = file_text(file);
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// B's data folder lies on a small disk, and its media folder, once chosen, on
// another one, as a person's external drive. With 3 MB left on either, a
// chunked video received from A, a small one, a save to disk and a move of the
// media folder each end in a clear error (a notice to the page, or the
// command's answer) or in a whole file, never in a short one taken for the
// item; an item that found no room is not fetched again while there is none;
// and once the space is back the same items arrive, and move, whole.
TEST(DataSafetyTest, AFullDiskEndsEachCopyInAClearErrorOrAWholeFile) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool)";
  }
  if (!sh("ffmpeg -version")) GTEST_SKIP() << "ffmpeg makes the posted videos";
  if (!scratch_disks_available()) GTEST_SKIP() << "no loop-mounted scratch disks on this machine";
  NamespacePair net;
  ASSERT_TRUE(net.ok());
  quorbelle::testing::TempDir dir;
  // Noise coded losslessly, so that the sizes do not depend on the encoder:
  // about 0.35 MB a frame.
  const auto make_video = [&](const std::string& name, int frames) {
    const fs::path file = dir / name;
    EXPECT_TRUE(sh(fmt::format("ffmpeg -v error -y -f lavfi -i nullsrc=size=640x360:rate=25 "
                               "-vf 'geq=random(1)*255:128:128' -frames:v {} -c:v libx264 -preset ultrafast -qp 0 "
                               "-g 25 -pix_fmt yuv420p -movflags +faststart '{}'",
                               frames, file.string())));
    return file;
  };
  const fs::path big = make_video("grande.mp4", 36), first = make_video("corto.mp4", 12),
                 late = make_video("tarde.mp4", 13);
  const std::string big_bytes = file_text(big), first_bytes = file_text(first), late_bytes = file_text(late);
  ASSERT_GT(big_bytes.size(), 10u << 20) << "the chunked video came out too small";
  ASSERT_GT(first_bytes.size(), 3u << 20);
  ASSERT_LT(late_bytes.size(), 10u << 20);

  ScratchDisk data_disk(dir / "images", dir / "data-disk", 96ull << 20);
  ScratchDisk media_disk(dir / "images", dir / "media-disk", 40ull << 20);
  ASSERT_TRUE(data_disk.ok() && media_disk.ok());
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), data_disk.path() / "b");
  ASSERT_EQ(start_connected_pair(net, a, b), "");
  const std::string a_peer = *a.peer_id();
  const Answer created = a.invoke("create_new_group", {{"name", "Vídeos"}, {"description", "del verano"},
                                                       {"tags", json::array({"viajes"})}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  ASSERT_TRUE(wait_until([&] { return listed_in_directory(b, group); }, 60s)) << "B never saw A's group";
  ASSERT_TRUE(b.invoke("join_group", {{"groupId", group}}).ok);
  auto events = b.events({"media-ready", "app-notice"});
  ASSERT_TRUE(events->ok());
  const auto post = [&](const fs::path& file) {
    const Answer sent = a.invoke("send_media_file", {{"groupId", group}, {"filePath", file.string()},
                                                     {"mimeType", "video/mp4"}});
    EXPECT_TRUE(sent.ok) << sent.text;
    return sent.ok ? sent.json().value("media_cid", "") : std::string();
  };
  const auto fetch = [&](const std::string& cid) {
    return b.invoke("fetch_media_on_demand", {{"cid", cid}, {"groupId", group}, {"author", a_peer}}).ok;
  };
  const auto ready = [&](const std::string& cid, Clock::duration limit) {
    return events->take("media-ready", [&](const json& p) { return p == cid; }, limit).has_value();
  };
  const auto disk_full_notice = [&](Clock::duration limit) {
    return events->take("app-notice", [](const json& p) { return p.value("kind", "") == "disk_full"; }, limit);
  };
  const fs::path log = b.data_dir() / "quorbelle.log";
  const auto no_short_copy = [&](const std::string& bytes) {
    for (const fs::path& root : {data_disk.path(), media_disk.path()}) {
      const auto cut = short_copy_under(root, bytes);
      EXPECT_FALSE(cut) << *cut << " holds a copy cut short";
    }
  };
  // Asked for again while there is no room, the item is not fetched again:
  // the page hears why before anything is asked of the network (a fetch that
  // went ahead would log its dispatch and its download before its own notice).
  const auto not_fetched_again = [&](const std::string& cid) {
    const std::string dispatched = "[ON-DEMAND] " + cid.substr(0, 16) + " step1 dispatch";
    const std::size_t asked = count_in(log, dispatched);
    const std::size_t activated = count_in(log, "Activated download for " + cid);
    ASSERT_TRUE(fetch(cid));
    EXPECT_TRUE(disk_full_notice(10s)) << "a second try said nothing";
    EXPECT_EQ(count_in(log, dispatched), asked) << lines_with(log, cid.substr(0, 16));
    EXPECT_EQ(count_in(log, "Activated download for " + cid), activated) << lines_with(log, cid.substr(0, 16));
  };

  // --- A small video B keeps in its data folder while that holds the media.
  const std::string first_cid = post(first);
  ASSERT_TRUE(fetch(first_cid));
  ASSERT_TRUE(ready(first_cid, 120s)) << "B never had the small video";
  const auto kept_first = whole_copy_under(b.data_dir() / "media", first_bytes);
  ASSERT_TRUE(kept_first) << "the small video is in no folder of B's";

  // --- The media folder moves to the other disk, which has 3 MB left.
  const fs::path media = media_disk.path() / "media";
  const Answer chosen = b.invoke("set_media_path", {{"path", media.string()}});
  ASSERT_TRUE(chosen.ok) << chosen.text;
  ASSERT_TRUE(media_disk.fill(3 << 20));
  // Saving the video there: the command says why it cannot, and the video
  // stays whole where it was.
  const Answer saved = b.invoke("save_media_to_disk", {{"cid", first_cid}, {"filename", "corto.mp4"}});
  EXPECT_FALSE(saved.ok) << saved.text;
  EXPECT_NE(saved.text.find("not enough disk space"), std::string::npos) << saved.text;
  EXPECT_EQ(file_text(*kept_first), first_bytes);
  // Moving the media folder there: what does not fit stays whole where it was.
  const Answer moved = b.invoke("migrate_media");
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_GE(moved.json().value("errors", 0), 1) << moved.text;
  EXPECT_EQ(file_text(*kept_first), first_bytes);
  no_short_copy(first_bytes);

  // --- A chunked video, its part file on the data disk, its place on the full
  // one: a notice, the part file kept, no copy cut short.
  const auto refused = [&](const std::string& cid, const std::string& bytes) {
    ASSERT_TRUE(fetch(cid));
    EXPECT_TRUE(disk_full_notice(120s)) << "the page was not told the disk is full\n"
                                        << lines_with(log, cid.substr(0, 16));
    EXPECT_FALSE(ready(cid, 1s)) << "the video was taken as ready";
    no_short_copy(bytes);
    not_fetched_again(cid);
  };
  const std::string big_cid = post(big);
  refused(big_cid, big_bytes);

  // --- A small video onto a data disk with 3 MB left.
  ASSERT_TRUE(data_disk.fill(3 << 20));
  const std::string late_cid = post(late);
  refused(late_cid, late_bytes);

  // --- The space comes back: the same items arrive, and move, whole.
  data_disk.unfill();
  media_disk.unfill();
  for (const auto& [cid, bytes] : {std::pair{big_cid, &big_bytes}, std::pair{late_cid, &late_bytes}}) {
    SCOPED_TRACE(cid);
    ASSERT_TRUE(fetch(cid));
    EXPECT_TRUE(ready(cid, 120s)) << lines_with(log, cid.substr(0, 16));
    EXPECT_TRUE(whole_copy_under(data_disk.path(), *bytes) || whole_copy_under(media_disk.path(), *bytes))
        << "the item is nowhere whole";
    no_short_copy(*bytes);
  }
  const Answer moved_again = b.invoke("migrate_media");
  ASSERT_TRUE(moved_again.ok) << moved_again.text;
  EXPECT_EQ(moved_again.json().value("errors", -1), 0) << moved_again.text;
  EXPECT_TRUE(whole_copy_under(media_disk.path(), first_bytes)) << "the first video did not move whole";
  no_short_copy(first_bytes);
  a.stop();
  b.stop();
}

// ---- a start killed while the store upgrades

constexpr int kKillMoments = 20;

// How many messages the store of the earlier layout holds. CI's size keeps the
// twenty starts and restarts to about half a minute (its upgrade takes a
// quarter of a second); QB_KILL_TEST_MESSAGES=200000 is the large store a
// person may have (upgrade about 2 s, the test about 3 minutes).
std::size_t kill_test_messages() {
  const char* given = std::getenv("QB_KILL_TEST_MESSAGES");
  return given != nullptr && std::atoll(given) > 0 ? static_cast<std::size_t>(std::atoll(given)) : 20000;
}

// Makes the store at `db` (one the program made) a store of an earlier
// release: without the indexes, tables and column that later releases add,
// its Vezuz table under its old name, holding `count` messages of six groups,
// one of them busy, each fiftieth a video with its segments in the message's
// own list. Empty of messages when the layout changes, so that no column drop
// rewrites a large table.
std::string make_earlier_layout_store(const fs::path& db, std::size_t count) {
  auto conn = store::Connection::open(db);
  if (!conn) return "the store did not open: " + conn.error().message();
  const std::string_view earlier =
      "DROP INDEX IF EXISTS idx_messages_id; DROP INDEX IF EXISTS idx_messages_thumb;"
      "DROP INDEX IF EXISTS idx_messages_hls_init; DROP INDEX IF EXISTS idx_messages_sender_ts;"
      "DROP INDEX IF EXISTS idx_messages_group_sender; DROP INDEX IF EXISTS idx_shared_files_album;"
      "DROP INDEX IF EXISTS idx_reputation_peer; DROP INDEX IF EXISTS idx_messages_media_time;"
      "DROP INDEX IF EXISTS idx_messages_media_cid_time; DROP INDEX IF EXISTS idx_shared_files_added;"
      "DROP TABLE IF EXISTS hls_segments; DROP TABLE IF EXISTS group_stats; DROP TABLE IF EXISTS group_sync_state;"
      "DROP TABLE IF EXISTS nerve_client_backfill; DROP TABLE IF EXISTS nerve_outbox;"
      "DROP TABLE IF EXISTS lethe_confirmations; DROP INDEX IF EXISTS idx_lethe_lru;"
      "DROP INDEX IF EXISTS idx_lethe_shard; DROP INDEX IF EXISTS idx_lethe_stored;"
      "DROP INDEX IF EXISTS idx_lethe_shard_stored; ALTER TABLE lethe_fragments RENAME TO stash_fragments;"
      "ALTER TABLE messages DROP COLUMN stored_seq; DELETE FROM config WHERE key = 'reputation:floor_lifted';";
  if (auto s = conn->exec(earlier); !s) return "the earlier layout: " + s.error().message();
  if (auto s = conn->exec("BEGIN"); !s) return s.error().message();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  for (int g = 0; g < 6; ++g) {
    if (auto s = conn->exec(fmt::format("INSERT INTO groups (id, name, created_at) VALUES ('grupo-{}', 'Grupo {}', {})",
                                        g, g, now - 86400));
        !s) {
      return s.error().message();
    }
  }
  auto insert = store::Statement::prepare(
      *conn,
      "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, media_cid, media_type,"
      " media_size, hls_manifest, hls_segment_cids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert) return insert.error().message();
  for (std::size_t i = 0; i < count; ++i) {
    const bool video = i % 50 == 0;
    const std::string group = fmt::format("grupo-{}", i % 4 == 0 ? 1 + i % 5 : 0);
    const std::string sender(32, static_cast<char>('a' + i % 7));
    const std::string cid = video ? fmt::format("bafkvideo{:010}", i) : std::string();
    const auto bound = insert->bind_all(
        fmt::format("{:016x}", (i + 1) * 0x9e3779b97f4a7c15ull), group, std::string_view(sender),
        fmt::format("Persona {}", i % 7), now - static_cast<std::int64_t>((count - i) / 3),
        fmt::format("mensaje {} de la prueba, con algo de texto para que la fila pese", i), cid,
        std::string_view(video ? "video/mp4" : ""), static_cast<std::int64_t>(video ? 4 << 20 : 0),
        std::string_view(video ? "#EXTM3U" : ""),
        video ? fmt::format("bafkseg{:010}a,bafkseg{:010}b,bafkseg{:010}c", i, i, i) : std::string());
    if (!bound) return bound.error().message();
    if (auto s = insert->run(); !s) return s.error().message();
    insert->reset();
  }
  insert = Error();  // finalised before the commit
  if (auto s = conn->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"); !s) return s.error().message();
  return "";
}

// How long after `began` the first line of `log` past its first `skip` lines
// that holds `text` was logged, by the line's own time ("2026-06-01T10:00:00.123456Z ...").
std::optional<Clock::duration> logged_after(const fs::path& log, std::size_t skip, const std::string& text,
                                            std::chrono::system_clock::time_point began) {
  std::ifstream in(log);
  std::string line;
  for (std::size_t i = 0; i < skip && std::getline(in, line); ++i) {
  }
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos || line.size() < 27 || line[26] != 'Z') continue;
    std::tm when{};
    if (strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &when) == nullptr) return std::nullopt;
    const auto seconds = std::chrono::system_clock::from_time_t(timegm(&when));
    const auto at = seconds + std::chrono::microseconds(std::atoi(line.substr(20, 6).c_str()));
    return std::chrono::duration_cast<Clock::duration>(at - began);
  }
  return std::nullopt;
}

// The layout of the store (every table and index as the database writes it)
// and a digest of its messages; what the store does not let read, as text.
struct StoreState {
  std::string layout;
  std::string messages;
  bool operator==(const StoreState&) const = default;
};

StoreState state_of(const fs::path& db) {
  auto conn = store::Connection::open(db, SQLITE_OPEN_READONLY);
  if (!conn) return {"cannot open: " + conn.error().message(), ""};
  StoreState out;
  const auto read = [&](std::string_view sql, std::string& into) {
    auto stmt = store::Statement::prepare(*conn, sql);
    if (!stmt) return into = "cannot read: " + stmt.error().message(), void();
    std::string rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return into = "cannot read: " + row.error().message(), void();
      if (!*row) break;
      rows += stmt->text_or_empty(0) + "\n";
    }
    into = rows;
  };
  read("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name", out.layout);
  std::string all;
  read("SELECT group_id || ' ' || id || ' ' || timestamp || ' ' || text || ' ' || hls_segment_cids FROM messages "
       "ORDER BY group_id, id",
       all);
  const Sha256Digest digest = sha256(as_bytes(all));
  out.messages = fmt::format("{} rows, sha256 {}", std::count(all.begin(), all.end(), '\n'),
                             to_hex(ByteView(digest.data(), digest.size())));
  return out;
}

// The program upgrades a large store of an earlier release at its start. Killed
// (kill -9) at twenty moments of that start, from the identity's loading to
// the store's opening, it leaves the store in the earlier layout or the new
// one, never between them, with every message; the next start, whole, opens
// it in the new layout. The store is made once; each start has a copy of it.
TEST(DataSafetyTest, AStartKilledWhileTheStoreUpgradesLeavesTheOldLayoutOrTheNew) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool)";
  }
  NamespacePair net;
  ASSERT_TRUE(net.ok());
  quorbelle::testing::TempDir dir;
  const fs::path earlier = dir / "earlier";
  ASSERT_TRUE(prepare_data_dir(earlier, {}));
  {
    Node first(net.name(0), dir.path(), earlier);
    ASSERT_TRUE(first.start());
    first.stop();
  }
  const fs::path db = fs::path("db") / "quorbelle.db";
  ASSERT_EQ(make_earlier_layout_store(earlier / db, kill_test_messages()), "");
  const StoreState before = state_of(earlier / db);
  ASSERT_NE(before.messages.find(fmt::format("{} rows", kill_test_messages())), std::string::npos) << before.messages;

  // A start left alone: where in it the store is opened, and what it leaves.
  const fs::path whole = dir / "whole";
  fs::copy(earlier, whole, fs::copy_options::recursive);
  Clock::duration loaded{}, opened{};
  {
    Node node(net.name(0), dir.path(), whole);
    const fs::path log = whole / "quorbelle.log";
    // The log holds the first start's lines too; the times are the log's own,
    // which the process takes as it goes.
    const std::size_t earlier_lines = count_in(log, "\n");
    const auto began = std::chrono::system_clock::now();
    ASSERT_TRUE(node.launch());
    const auto logged = [&](const std::string& text) -> std::optional<Clock::duration> {
      std::optional<Clock::duration> at;
      EXPECT_TRUE(wait_until([&] { return (at = logged_after(log, earlier_lines, text, began)).has_value(); }, 120s))
          << text << " was not logged\n" << file_text(node.stderr_path());
      return at;
    };
    const auto identity = logged("[STARTUP] identity"), store_opened = logged("[STARTUP] store opened");
    ASSERT_TRUE(identity && store_opened);
    loaded = *identity;
    opened = *store_opened;
    ASSERT_TRUE(node.wait_ready(60s)) << file_text(node.stderr_path());
    node.stop();
  }
  const StoreState after = state_of(whole / db);
  ASSERT_EQ(after.messages, before.messages);
  ASSERT_NE(after.layout, before.layout) << "the start changed no layout";
  ASSERT_NE(after.layout.find("hls_segments"), std::string::npos) << after.layout;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << fmt::format("[ INFO     ] {} messages: identity loaded {} ms into the start, store opened at {} ms\n",
                           kill_test_messages(), ms(loaded), ms(opened));
  fs::remove_all(whole);

  // Each kill is timed from that start's own loading of the identity, as its
  // log tells it: the first at it, before the upgrade, the last once the store
  // is logged open, after it; the others spread between, where a loaded
  // machine may move them a little either way.
  int left_earlier = 0, left_new = 0;
  for (int moment = 0; moment < kKillMoments; ++moment) {
    const Clock::duration offset = (opened - loaded) * moment / (kKillMoments - 1);
    SCOPED_TRACE(fmt::format("moment {}: {} ms after the identity's loading", moment, ms(offset)));
    const fs::path run = dir / fmt::format("run-{}", moment);
    fs::copy(earlier, run, fs::copy_options::recursive);
    const fs::path log = run / "quorbelle.log";
    const std::size_t earlier_lines = count_in(log, "\n");
    Node node(net.name(0), dir.path(), run);
    const auto began = std::chrono::system_clock::now();
    const auto steady_began = Clock::now();
    ASSERT_TRUE(node.launch());
    const auto logged_now = [&](const std::string& text) {
      std::optional<Clock::duration> at;
      const auto give_up = Clock::now() + 120s;
      while (!(at = logged_after(log, earlier_lines, text, began)) && Clock::now() < give_up) {
        std::this_thread::sleep_for(2ms);
      }
      return at;
    };
    const auto identity = logged_now("[STARTUP] identity");
    ASSERT_TRUE(identity) << file_text(node.stderr_path());
    if (moment == kKillMoments - 1) {
      ASSERT_TRUE(logged_now("[STARTUP] store opened")) << file_text(node.stderr_path());
    } else {
      std::this_thread::sleep_until(steady_began + *identity + offset);
    }
    node.kill();
    const StoreState killed = state_of(run / db);
    EXPECT_EQ(killed.messages, before.messages);
    EXPECT_TRUE(killed.layout == before.layout || killed.layout == after.layout)
        << "a layout between the two:\n" << killed.layout;
    (killed.layout == before.layout ? left_earlier : left_new) += 1;
    ASSERT_TRUE(node.start()) << "the next start did not come up\n" << file_text(node.stderr_path());
    node.stop();
    EXPECT_EQ(state_of(run / db), after);
    fs::remove_all(run);
  }
  std::cout << fmt::format("[ INFO     ] killed starts left the earlier layout {} times, the new one {} times\n",
                           left_earlier, left_new);
  // The first and the last kill fall on either side of the upgrade's commit.
  EXPECT_GT(left_earlier, 0);
  EXPECT_GT(left_new, 0);
}

}  // namespace
}  // namespace quorbelle::desktop::testing::data_safety
