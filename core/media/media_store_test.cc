// The media store on real folders: where each store writes, which lookup sees
// what, sidecars, byte ranges, and names from outside that must not reach a path.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/media_search.h"
#include "core/media/media_store.h"
#include "core/testing/gone_process.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using quorbelle::testing::TempDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string text_of(const fs::path& p) {
  auto t = read_text_file(p);
  return t ? *t : "<missing>";
}

class MediaStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return dir.path(); }
  fs::path root() const { return dir / "media"; }
};

TEST_F(MediaStoreTest, FlatSharedAndFolderStoresWriteTheFileAndItsSidecarOnce) {
  const Bytes bytes = to_bytes("hello");
  const std::string cid = compute_cid(bytes);
  struct Case {
    const char* what;
    std::function<Result<std::string>()> store;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"flat", [&] { return store_media_bytes(data(), bytes, "text/plain"); }, data() / "media"},
      {"shared", [&] { return store_shared_media(data(), bytes, "text/plain"); }, data() / "media/_shared"},
      {"folder", [&] { return store_media_in_folder(dir / "r", "a/b", bytes, "text/plain"); }, dir / "r/a/b"},
      {"fragments", [&] { return store_in_fragments_folder(dir / "r", bytes, "text/plain"); }, dir / "r/_fragments"},
  };
  for (const auto& c : cases) {
    auto stored = c.store();
    ASSERT_TRUE(stored) << c.what << ": " << stored.error().message();
    EXPECT_EQ(*stored, cid);
    EXPECT_EQ(text_of(c.folder / cid), "hello") << c.what;
    EXPECT_EQ(text_of(c.folder / (cid + ".mime")), "text/plain") << c.what;
    // Present already: nothing is written, not even a sidecar that went missing.
    fs::remove(c.folder / (cid + ".mime"));
    ASSERT_TRUE(c.store());
    EXPECT_FALSE(fs::exists(c.folder / (cid + ".mime"))) << c.what;
    for (const auto& e : fs::directory_iterator(c.folder)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << c.what << ": " << e.path();
    }
  }
  EXPECT_FALSE(store_media_in_folder(dir / "r", "../out", bytes, "x"));
  EXPECT_FALSE(store_media_in_folder(dir / "r", "/abs", bytes, "x"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(MediaStoreTest, GroupStoreNamesAndSidecar) {
  const std::string folder = "g_" + std::string(64, 'a');
  const Bytes a = to_bytes("first"), b = to_bytes("second"), c = to_bytes("third");
  const std::string cid_a = compute_cid(a), cid_b = compute_cid(b), cid_c = compute_cid(c);

  auto first = store_group_media(root(), folder, a, "image/jpeg", std::string("foto.jpg"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (StoredGroupMedia{cid_a, "foto.jpg"}));
  EXPECT_EQ(text_of(root() / folder / "foto.jpg"), "first");
  // The sidecar lies in _fragments, not beside the file.
  EXPECT_EQ(text_of(root() / "_fragments" / (cid_a + ".mime")), "image/jpeg");
  EXPECT_FALSE(fs::exists(root() / folder / (cid_a + ".mime")));

  // The same content under the same name: nothing written.
  fs::remove(root() / "_fragments" / (cid_a + ".mime"));
  auto again = store_group_media(root(), folder, a, "image/jpeg", std::string("foto.jpg"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stored_name, "foto.jpg");
  EXPECT_FALSE(fs::exists(root() / "_fragments" / (cid_a + ".mime")));

  struct Case {
    Bytes bytes;
    std::optional<std::string> name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {b, "foto.jpg", "foto_" + cid_b.substr(0, 8) + ".jpg"},  // namesake with other content
      {c, std::nullopt, cid_c},
      {c, std::string(), cid_c},
      {b, "../../escape.jpg", "escape.jpg"},  // reduced to its base name
  };
  for (const auto& k : cases) {
    auto stored = store_group_media(root(), folder, k.bytes, "x/y", k.name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stored_name, k.stored);
    EXPECT_TRUE(fs::exists(root() / folder / k.stored));
  }
  EXPECT_FALSE(fs::exists(dir / "escape.jpg"));
  // Without an extension the unique name has no dot; a leading dot is no extension.
  ASSERT_TRUE(store_group_media(root(), folder, a, "x", std::string("notes")));
  ASSERT_TRUE(store_group_media(root(), folder, a, "x", std::string(".hidden")));
  EXPECT_EQ(store_group_media(root(), folder, b, "x", std::string("notes"))->stored_name, "notes_" + cid_b.substr(0, 8));
  EXPECT_EQ(store_group_media(root(), folder, b, "x", std::string(".hidden"))->stored_name,
            ".hidden_" + cid_b.substr(0, 8));
  for (const auto& e : fs::directory_iterator(root() / folder)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // A CID the caller already took names the stored copy as its own would.
  auto given = store_group_media(root(), folder, c, "x/y", std::string("dado.bin"), cid_c);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, (StoredGroupMedia{cid_c, "dado.bin"}));
  EXPECT_EQ(text_of(root() / folder / "dado.bin"), "third");
  EXPECT_FALSE(store_group_media(root(), "../x", a, "x", std::nullopt));
  EXPECT_FALSE(store_group_media(root(), "a/b", a, "x", std::nullopt));
}

TEST_F(MediaStoreTest, FindAndResolveSearchDifferentPlaces) {
  const std::string cid(64, 'e');
  // Only in <folder>/_fragments: resolve sees it, find does not.
  write(root() / "_fragments" / cid, "thumb");
  EXPECT_FALSE(find_media_file(data(), root(), cid, std::nullopt));
  EXPECT_EQ(resolve_media_file(data(), root(), cid, std::nullopt), root() / "_fragments" / cid);

  // One level of sub-folders, for resolve only.
  const std::string deep(64, 'f');
  write(root() / "some_group" / deep, "x");
  EXPECT_EQ(resolve_media_file(data(), root(), deep, std::nullopt), root() / "some_group" / deep);
  EXPECT_FALSE(find_media_file(data(), root(), deep, std::nullopt));
  write(root() / "a/b" / std::string(64, '1'), "x");
  EXPECT_FALSE(resolve_media_file(data(), root(), std::string(64, '1'), std::nullopt));

  // A stored name first, then <folder>/<cid>, _shared, Vezuz, flat.
  const std::string item(64, '2');
  write(data() / "media" / item, "flat");
  EXPECT_EQ(resolve_media_file(data(), dir / "elsewhere", item, std::nullopt), data() / "media" / item);
  write(data() / "media/lethe/22" / item, "lethe");
  EXPECT_EQ(resolve_media_file(data(), dir / "elsewhere", item, std::nullopt), data() / "media/lethe/22" / item);
  EXPECT_TRUE(find_media_file(data(), dir / "elsewhere", item, std::nullopt));
  write(data() / "media/_shared" / item, "shared");
  EXPECT_EQ(resolve_media_file(data(), dir / "elsewhere", item, std::nullopt), data() / "media/_shared" / item);
  write(root() / "grp/named.bin", "named");
  EXPECT_EQ(resolve_media_file(data(), root(), item, std::string("grp/named.bin")), root() / "grp/named.bin");
  EXPECT_TRUE(find_media_file(data(), root(), item, std::string("grp/named.bin")));
}

TEST_F(MediaStoreTest, FindMediaFilesAnswersAsResolveDoesForEveryPlaceAndBatchSize) {
  // An item in every place of the search, and names that must find nothing.
  write(dir / "secret", "do not serve");
  write(dir / "outside_group" / std::string(64, 'a'), "through a link");
  struct Case {
    std::string cid;
    std::optional<std::string> rel;
    std::function<void()> place;  // lays the item down
    bool found;                   // with the default media root
  };
  const auto cid = [](char c) { return std::string(64, c); };
  const std::vector<Case> cases = {
      {cid('0'), std::nullopt, [&] { write(root() / cid('0'), "root"); }, true},
      {cid('1'), std::nullopt, [&] { write(root() / "_fragments" / cid('1'), "thumb"); }, true},
      {cid('2'), std::nullopt, [&] { write(data() / "media/_shared" / cid('2'), "shared"); }, true},
      {cid('3'), std::nullopt, [&] { write(data() / "media/lethe/33" / cid('3'), "replica"); }, true},
      {cid('4'), std::nullopt, [&] { write(root() / "grp" / cid('4'), "group"); }, true},
      {cid('5'), std::string("grp/photo.jpg"), [&] { write(root() / "grp/photo.jpg", "named"); }, true},
      {cid('6'), std::string("../secret"), [] {}, false},
      {cid('7'), std::nullopt, [&] { write(root() / "a/b" / cid('7'), "two levels down"); }, false},
      // Links are never followed: a CID-named link (dangling or to a file
      // outside), a linked group folder, a named path through a linked folder.
      {cid('8'), std::nullopt, [&] { fs::create_symlink(dir / "gone", root() / cid('8')); }, false},
      {cid('a'), std::nullopt, [&] { fs::create_symlink(dir / "outside_group", root() / "linked"); }, false},
      {cid('9'), std::nullopt, [&] { fs::create_symlink(dir / "secret", root() / cid('9')); }, false},
      {cid('e'), std::string("linked/") + cid('a'), [] {}, false},
      {cid('d'), std::nullopt, [&] { fs::create_directories(root() / cid('d')); }, false},
      {cid('b'), std::string("grp/missing.jpg"), [&] { write(data() / "media" / cid('b'), "flat"); }, true},
      {cid('c'), std::nullopt, [] {}, false},
      {cid('f'), std::nullopt, [&] { write(root() / "grp2" / cid('f'), "another group"); }, true},
      {"../secret", std::nullopt, [] {}, false},
      {std::string(64, 'D'), std::nullopt, [&] { write(root() / std::string(64, 'd'), "lower case"); }, false},
      {std::string(63, 'e'), std::nullopt, [&] { write(root() / std::string(63, 'e'), "short"); }, false},
  };
  fs::create_directories(root());
  for (const auto& c : cases) c.place();
  std::vector<std::string> cids;
  std::vector<std::optional<std::string>> rels;
  for (const auto& c : cases) {
    cids.push_back(c.cid);
    rels.push_back(c.rel);
  }
  // The default root, and a custom one beside it (group folders are looked for
  // only under the root asked about, the data folder's places all the same).
  for (const fs::path& folder : {root(), dir / "custom"}) {
    SCOPED_TRACE(folder.string());
    std::vector<bool> expected;
    for (const auto& c : cases) expected.push_back(resolve_media_file(data(), folder, c.cid, c.rel).has_value());
    if (folder == root()) {
      for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(expected[i], cases[i].found) << cases[i].cid;
    }
    // Alone, one probe per place; together, folders read whole.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(find_media_files(data(), folder, std::span(&cids[i], 1), std::span(&rels[i], 1)),
                std::vector<bool>{expected[i]})
          << cases[i].cid;
    }
    EXPECT_EQ(find_media_files(data(), folder, cids, rels), expected);
    // Without recorded paths the named items are found only where a CID name is.
    std::vector<bool> unnamed;
    for (const auto& c : cases) unnamed.push_back(resolve_media_file(data(), folder, c.cid, std::nullopt).has_value());
    EXPECT_EQ(find_media_files(data(), folder, cids, {}), unnamed);
  }
  // A root holding far more items than a batch asks for is probed, not read.
  for (int i = 0; i < 300; ++i) write(root() / fmt::format("{:064x}", 0xf000 + i), "");
  EXPECT_EQ(find_media_files(data(), root(), cids, rels)[0], true);
  std::vector<bool> expected;
  for (const auto& c : cases) expected.push_back(resolve_media_file(data(), root(), c.cid, c.rel).has_value());
  EXPECT_EQ(find_media_files(data(), root(), cids, rels), expected);
  // The other Vezuz root a setting names is searched instead of the default.
  set_lethe_root_override(dir / "vezuz");
  write(dir / "vezuz/99" / cid('9'), "moved replica");
  const std::vector<std::string> moved = {cid('9'), cid('3')};
  EXPECT_EQ(find_media_files(data(), dir / "custom", moved, {}), (std::vector<bool>{true, false}));
  set_lethe_root_override(std::nullopt);
  EXPECT_EQ(find_media_files(data(), dir / "custom", moved, {}), (std::vector<bool>{false, true}));
}

TEST_F(MediaStoreTest, NamesFromOutsideNeverLeaveTheFolders) {
  write(dir / "secret", "do not serve");
  write(root() / "x", "inside");
  // A CID that is no CID, and relative paths that climb out, name nothing.
  for (const std::string& cid : std::vector<std::string>{std::string("../secret"), std::string("../../") + std::string(58, 'a')}) {
    EXPECT_FALSE(find_media_file(data(), root(), cid, std::nullopt));
    EXPECT_FALSE(resolve_media_file(data(), root(), cid, std::nullopt));
    EXPECT_FALSE(read_media_file(data(), root(), cid, std::nullopt));
    EXPECT_EQ(read_media_bytes(data(), root(), cid, std::nullopt, 0, 100).error().message(), "media not found");
  }
  const std::string cid(64, '3');
  for (const std::string& rel : std::vector<std::string>{"../secret", "/etc/passwd", "x/../../secret"}) {
    EXPECT_FALSE(resolve_media_file(data(), root(), cid, rel)) << rel;
    EXPECT_FALSE(read_media_file(data(), root(), cid, rel)) << rel;
  }
}

TEST_F(MediaStoreTest, ReadMediaFileTakesTheSidecarOfThePlaceFound) {
  const Bytes bytes = to_bytes("picture");
  const std::string folder = "g_" + std::string(64, 'b');
  auto stored = store_group_media(root(), folder, bytes, "image/png", std::string("p.png"));
  ASSERT_TRUE(stored);
  const std::string rel = folder + "/p.png";
  // The group store's sidecar (in _fragments) is read back.
  auto file = read_media_file(data(), root(), stored->cid, rel);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, bytes);
  EXPECT_EQ(file->mime, "image/png");
  EXPECT_EQ(media_mime_type(data(), root(), stored->cid, rel), "image/png");

  // Flat store without sidecar: the default type.
  const std::string bare(64, '4');
  write(data() / "media" / bare, "raw");
  auto raw = read_media_file(data(), root(), bare, std::nullopt);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->mime, "application/octet-stream");
  EXPECT_EQ(media_mime_type(data(), root(), bare, std::nullopt), "application/octet-stream");
  // Not found anywhere: the flat store's read error.
  auto missing = read_media_file(data(), root(), std::string(64, '5'), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  // The sidecar is read verbatim, not trimmed.
  write(data() / "media" / (bare + ".mime"), "text/plain\n");
  EXPECT_EQ(media_mime_type(data(), root(), bare, std::nullopt), "text/plain\n");
  // Items of store_in_fragments_folder get their own sidecar's type.
  auto thumb = store_in_fragments_folder(root(), to_bytes("jpeg"), "image/jpeg");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(media_mime_type(data(), root(), *thumb, std::nullopt), "image/jpeg");
}

TEST_F(MediaStoreTest, ByteRangesAndSizes) {
  const std::string cid(64, '6');
  write(data() / "media" / cid, "0123456789");
  struct Case {
    std::uint64_t offset;
    std::uint32_t len;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, 4, "0123"}, {8, 100, "89"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""}}) {
    auto got = read_media_bytes(data(), root(), cid, std::nullopt, c.offset, c.len);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want) << c.offset;
  }
  EXPECT_EQ(media_file_size(data(), root(), cid, std::nullopt).value(), 10u);
  auto none = media_file_size(data(), root(), std::string(64, '7'), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(none.error().message(), "media not found");
}

using quorbelle::testing::finished_process;

// What writes of a killed process leave behind goes at the next start: this
// release's temporaries of a run on the record, and an older release's under
// names no person gives a file, in the given folders and the folders right
// under them, once their process is gone. Everything else stays, above all a
// person's files that merely look like temporaries, and an older release's
// hidden temporaries of a group store, which carry the person's file name.
TEST_F(MediaStoreTest, SweepRemovesOnlyUnfinishedWritesOfThisProgramsGoneRuns) {
  const std::string gone = std::to_string(finished_process());
  const std::string ours = std::to_string(::getpid());
  const std::string cid(64, 'a');
  const std::string recorded = "0123456789abcdef", unrecorded = "fedcba9876543210";
  write(data() / kWriteRunsFileName, recorded + "\n");
  const fs::path group = root() / "Grupo_abc";
  const fs::path elsewhere = dir / "lethe";
  const std::vector<fs::path> swept = {
      group / (".qb-" + recorded + "-" + gone + "-3.tmp"),
      elsewhere / (".qb-" + recorded + "-" + gone + "-0.tmp"),
      group / (cid + ".tmp-" + gone + "-3"),
      root() / "_fragments" / (cid + ".mime.tmp-" + gone + "-0"),
      root() / (cid + ".tmp-" + gone + "-12"),
      root() / (".upload.tmp-" + gone + "-1"),
      root() / ("intake.tmp-" + gone + "-2"),
  };
  const std::vector<fs::path> kept = {
      group / "video.mp4",
      unique_temp_beside(group / "video.mp4"),                  // this run's own, still writing
      group / (".qb-" + unrecorded + "-" + gone + "-3.tmp"),    // a run of no record
      group / (".qb-" + recorded + "-" + gone + "-3.tmp.jpg"),  // not of the form
      group / (cid + ".tmp-" + ours + "-1"),                    // its writer runs
      group / (".video.mp4.tmp-" + gone),                       // an older group store's: the person's name
      group / ("video.mp4.tmp-" + gone),
      group / "notas.tmp-2024-06",
      group / ".borrador.tmp-4242",
      group / ("foto.tmp-" + gone + "-3"),                      // no content id before the mark
      group / "sub" / (".qb-" + recorded + "-" + gone + "-3.tmp"),  // two folders down
      root() / "notes.tmp-",
  };
  for (const auto& p : swept) write(p, "leftover");
  for (const auto& p : kept) write(p, "keep");
  const SweptLeftovers result = sweep_unfinished_writes(data(), {root(), elsewhere});
  EXPECT_EQ(result.record_error, "");
  EXPECT_EQ(result.files, swept.size());
  EXPECT_EQ(result.bytes, swept.size() * std::string_view("leftover").size());
  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // This run is on the record now, first, the earlier one still after it.
  const std::string record = text_of(data() / kWriteRunsFileName);
  const std::string tag = unique_temp_beside(group / "x").filename().string().substr(4, 16);
  EXPECT_EQ(record, tag + "\n" + recorded + "\n");
  // Again: nothing left to take; and a missing folder is no failure.
  EXPECT_EQ(sweep_unfinished_writes(data(), {root()}).files, 0u);
  EXPECT_EQ(sweep_unfinished_writes(data(), {dir / "absent"}).files, 0u);
  EXPECT_EQ(text_of(data() / kWriteRunsFileName), record);
}

}  // namespace
}  // namespace quorbelle::media
