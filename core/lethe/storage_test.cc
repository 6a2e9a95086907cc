// The fragment store: names, the root choice, writing through ".part", removal.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/lethe/storage.h"
#include "core/media/media_paths.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::lethe {
namespace {

using quorbelle::testing::TempDir;

// SHA-256 of "" and of "2": two CIDs that fall on different roots of two.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kTwo = "d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35";

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper() is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// A file that cannot be opened reads as "", just like an empty one, so a test that needs to tell
// them apart must check existence separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The override list is process-wide; each test leaves it empty.
struct OverrideReset {
  // Being a destructor, this also runs when an ASSERT leaves the test early, so a failed test does
  // not pass its roots on to the next.
  ~OverrideReset() { media::set_lethe_root_override(std::nullopt); }
};

TEST(FragmentStore, OnlyWellFormedCidsNameFiles) {
  struct Case {
    std::string cid;
    std::optional<std::string> normal;
  };
  // The last case has the right length, 3 + 61 = 64 characters, so only the character check can
  // refuse it. The 63- and 65-digit cases fail on length alone.
  const Case cases[] = {
      {kEmpty, kEmpty},
      {upper(kEmpty), kEmpty},
      {"../x", std::nullopt},
      {kEmpty.substr(0, 63), std::nullopt},
      {"", std::nullopt},
      {kEmpty + "0", std::nullopt},
      {"g" + kEmpty.substr(1), std::nullopt},
      {"../" + kEmpty.substr(3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_cid(c.cid), c.normal) << c.cid;
    EXPECT_EQ(lethe_fragment_path("/r", c.cid).has_value(), c.normal.has_value()) << c.cid;
    EXPECT_EQ(fragment_subdir(c.cid).has_value(), c.normal.has_value()) << c.cid;
  }
  EXPECT_EQ(fragment_subdir(upper(kEmpty)), "e3");
  EXPECT_EQ(lethe_fragment_path("/r", upper(kEmpty)), fs::path("/r/e3") / kEmpty);
  EXPECT_EQ(lethe_fragment_mime_path("/r", kEmpty), fs::path("/r/e3") / (kEmpty + ".mime"));

  TempDir dir;
  auto refused = store_lethe_fragment(dir.path(), "../x", bytes_of("x"), std::nullopt);
  EXPECT_FALSE(refused);
  // Even the root's sub-folder must be absent, which holds because open() checks the CID before it
  // creates folders.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Where "../victim" once led: <root>/../../victim.
  touch(dir / "victim");
  remove_lethe_fragment(dir / "a/b", "../victim");
  remove_lethe_fragment(dir / "a/b", "../../victim");
  EXPECT_TRUE(fs::exists(dir / "victim"));
}

TEST(FragmentStore, StoreReplaceAndTheSidecar) {
  TempDir dir;
  const fs::path root = dir / "root";
  // An upper-case CID and no bytes: an empty fragment is still a file, stored under the lower-case
  // name.
  auto path = store_lethe_fragment(root, upper(kEmpty), {}, std::nullopt);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, root / "e3" / kEmpty);  // one file name whatever the case
  EXPECT_EQ(slurp(root / "e3" / (kEmpty + ".mime")), "application/octet-stream");
  EXPECT_FALSE(fs::exists(root / "e3" / (kEmpty + ".part")));

  // The store does not compare content with the CID, so "new" may replace the empty fragment. The
  // new sidecar text is shorter than the old one, 9 characters against 24, so the check below
  // would also catch an old tail left behind by a missing truncation.
  auto again = store_lethe_fragment(root, kEmpty, bytes_of("new"), "image/png");
  ASSERT_TRUE(again);
  EXPECT_EQ(slurp(*again), "new");
  EXPECT_EQ(slurp(root / "e3" / (kEmpty + ".mime")), "image/png");

  remove_lethe_fragment(root, kEmpty);
  EXPECT_FALSE(fs::exists(root / "e3" / kEmpty));
  EXPECT_FALSE(fs::exists(root / "e3" / (kEmpty + ".mime")));
  remove_lethe_fragment(root, kEmpty);  // gone already: nothing happens
}

TEST(FragmentStore, FailuresNameTheirStepAndAFailedRenameLeavesThePartFile) {
  TempDir dir;
  // A regular file stands where the root should be, so no sub-folder can be created beneath it.
  touch(dir / "file");
  auto no_dir = store_lethe_fragment(dir / "file", kEmpty, bytes_of("x"), std::nullopt);
  ASSERT_FALSE(no_dir);
  // Only the start is compared, since the system's own error text follows it. The same goes for
  // the rename and sidecar checks.
  EXPECT_TRUE(no_dir.error().message().starts_with("Failed to create lethe dir " + (dir / "file/e3").string()))
      << no_dir.error().message();

  // The fragment's name is taken by a folder that is not empty.
  touch(dir / "root/e3" / kEmpty / "inside");
  auto no_rename = store_lethe_fragment(dir / "root", kEmpty, bytes_of("abc"), std::nullopt);
  ASSERT_FALSE(no_rename);
  const fs::path part = dir / "root/e3" / (kEmpty + ".part");
  EXPECT_TRUE(no_rename.error().message().starts_with("Failed to rename " + part.string() + " → " +
                                                     (dir / "root/e3" / kEmpty).string()))
      << no_rename.error().message();
  // The ".part" file is complete because it was written and closed before the rename was tried.
  EXPECT_EQ(slurp(part), "abc");

  // The sidecar's name taken by a folder: the fragment is in place all the same.
  touch(dir / "side/e3" / (kEmpty + ".mime") / "inside");
  // The call reports an error although the fragment was stored: the sidecar comes last, and its
  // failure does not undo the rename.
  auto no_sidecar = store_lethe_fragment(dir / "side", kEmpty, bytes_of("abc"), "text/plain");
  ASSERT_FALSE(no_sidecar);
  EXPECT_TRUE(no_sidecar.error().message().starts_with("Failed to write mime sidecar")) << no_sidecar.error().message();
  EXPECT_EQ(slurp(dir / "side/e3" / kEmpty), "abc");
}

TEST(FragmentStore, WriterHashesChunksAndADroppedWriterLeavesNothing) {
  TempDir dir;
  {
    // The inner scope ends without commit(), so the destructor has to remove the ".part" file that
    // was seen to exist just before.
    auto w = FragmentWriter::open(dir.path(), kTwo);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(bytes_of("2")));
    EXPECT_TRUE(fs::exists(w->part_path()));
  }
  EXPECT_FALSE(fs::exists(dir / "d4" / (kTwo + ".part")));
  auto w = FragmentWriter::open(dir.path(), kTwo);
  ASSERT_TRUE(w);
  // An empty chunk is accepted and changes neither the size nor the digest, as the next checks
  // show.
  ASSERT_TRUE(w->write({}));
  ASSERT_TRUE(w->write(bytes_of("2")));
  EXPECT_EQ(w->size(), 1u);
  // The CID is the SHA-256 of the content, so the digest must equal the name the fragment was
  // opened under. It is taken before commit().
  EXPECT_EQ(w->finish_digest(), kTwo);
  auto done = w->commit("text/plain");
  ASSERT_TRUE(done);
  EXPECT_EQ(slurp(*done), "2");
  EXPECT_FALSE(fs::exists(w->part_path()));
}

TEST(FragmentStore, SipHashVectors) {
  // The SipHash paper's vector (SipHash-2-4, key 00..0f, message 00..0e).
  Bytes msg;
  // 15 bytes make one whole word and a tail of 7, the longest possible, so the loop and the last
  // word are both exercised.
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  // The key bytes 00 to 0f are read as two little-endian words, which is why the digits of each
  // half appear reversed.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, msg), 0xa129ca6149be45e5ull);
  // SipHash-1-3 under the zero key, computed independently with CPython 3.11
  // (PYTHONHASHSEED=0; hash(text + b"\xff") % 2**64).
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 3476900567878811119ull},
      {"a", 8186225505942432243ull},
      {"abc", 17224545590736200989ull},
      {std::string(64, '0'), 8023449566229237036ull},
      {kEmpty, 9517189506205485368ull},
      {kTwo, 1134856691355612067ull},
      {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3224700964234287644ull},
  };
  for (const auto& c : cases) {
    Bytes input(c.text.begin(), c.text.end());
    // The same 0xFF that choose_lethe_root appends, so these hashes are the ones that pick a root.
    // Even the empty text is thus hashed as one byte.
    input.push_back(0xff);
    EXPECT_EQ(siphash(1, 3, 0, 0, input), c.hash) << c.text;
  }
}

TEST(FragmentStore, RootChoiceOverTwoOverrideRootsAndTheOldDefaultStillFound) {
  OverrideReset reset;
  TempDir dir;
  const fs::path data = dir / "data";
  // With no override set, the default root is returned, and the lookup falls back to it although
  // nothing is stored there.
  EXPECT_EQ(lethe_root_for_cid(data, kEmpty), data / "media/lethe");
  EXPECT_EQ(find_lethe_fragment(data, kEmpty), data / "media/lethe");

  // Two roots: the pinned hashes above, modulo 2 (even, odd).
  const std::vector<fs::path> two{dir / "v0", dir / "v1"};
  // The hash of kEmpty ends in 8 and gives index 0; that of kTwo ends in 7 and gives index 1.
  EXPECT_EQ(choose_lethe_root(two, kEmpty), dir / "v0");
  EXPECT_EQ(choose_lethe_root(two, kTwo), dir / "v1");
  EXPECT_EQ(choose_lethe_root(two, upper(kTwo)), dir / "v1");
  // Not a valid CID, so it is hashed as it stands. Its pinned hash ends in 9, which is odd and
  // selects the second root.
  EXPECT_EQ(choose_lethe_root(two, "abc"), dir / "v1");

  media::set_lethe_root_override(dir / "v0");
  // With a single override root the modulo is always 0, so both CIDs land there although they were
  // split over two roots above.
  EXPECT_EQ(lethe_root_for_cid(data, kEmpty), dir / "v0");
  EXPECT_EQ(lethe_root_for_cid(data, kTwo), dir / "v0");

  // Only under the old default root: still found there.
  touch(data / "media/lethe/d4" / kTwo);
  EXPECT_EQ(find_lethe_fragment(data, kTwo), data / "media/lethe");
  EXPECT_EQ(find_lethe_fragment(data, upper(kTwo)), data / "media/lethe");
  // Now both roots hold the fragment, and the chosen one wins because it is checked before the
  // others are searched.
  touch(dir / "v0/d4" / kTwo);
  EXPECT_EQ(find_lethe_fragment(data, kTwo), dir / "v0");
  // Held nowhere, or malformed: the chosen root.
  EXPECT_EQ(find_lethe_fragment(data, std::string(64, 'd')), dir / "v0");
  // A malformed CID gives no relative path to look for, so the lookup returns before it searches
  // the other roots.
  EXPECT_EQ(find_lethe_fragment(data, "../x"), dir / "v0");
}

}  // namespace
}  // namespace quorbelle::lethe
