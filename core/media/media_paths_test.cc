// Names and places of the media store, the checks that keep peer text out of
// paths, and the Vezuz root list.
#include <fstream>

#include <gtest/gtest.h>

#include "core/media/media_paths.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using quorbelle::testing::TempDir;

// Sixty-four times 'a' has the CID form, so group_folder_name takes it as a group id; tests that
// need a refused id change its length, case or characters.
const std::string kGroup(64, 'a');

// Parents come first because an ofstream does not create folders. The stream is a temporary, so
// the byte is flushed and the file closed before the function returns.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The override list is process-wide; each test leaves it empty.
struct OverrideReset {
  // A destructor also runs when a failed ASSERT returns from the test early, so a leftover root
  // cannot reach the next test in the same process.
  ~OverrideReset() { set_lethe_root_override(std::nullopt); }
};

TEST(MediaPaths, CidIsLowerHexSha256) {
  // Published SHA-256 answers for "abc" and for empty input; the second also shows that an empty
  // file has a valid CID.
  EXPECT_EQ(compute_cid(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(compute_cid({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(is_cid(compute_cid({})));
  // Each entry breaks the form in one way: a digit short, a digit over, upper case, a traversal
  // padded to exactly 64 characters (3 + 61), the letter just past 'f', and nothing at all.
  for (const std::string& bad : std::vector<std::string>{std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), "../" + std::string(61, 'a'),
                          std::string(64, 'g'), std::string()}) {
    EXPECT_FALSE(is_cid(bad)) << bad;
    EXPECT_FALSE(check_cid(bad));
  }
  EXPECT_EQ(short_cid("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(short_cid("abc"), "abc");
}

TEST(MediaPaths, FileNamesFromPeersBecomeOneSafeComponent) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Only the text after the last separator survives, so "dir/" leaves nothing. Control characters
  // are dropped, not replaced: "a\nb\x01.txt" becomes "ab.txt".
  const std::vector<Case> cases = {
      {"foto.jpg", "foto.jpg"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\video.mp4", "video.mp4"},
      {"dir/", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a\nb\x01.txt", "ab.txt"},
      {"ñandú.png", "ñandú.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
  // Long names are cut on a character boundary, keeping a short extension.
  auto long_name = safe_file_name(std::string(300, 'x') + ".jpeg");
  ASSERT_TRUE(long_name);
  // 300 + 5 bytes go in; to fit 240 the stem shrinks to 235 and ".jpeg" stays whole.
  EXPECT_EQ(long_name->size(), 240u);
  EXPECT_TRUE(long_name->ends_with(".jpeg"));
  // 150 two-byte letters make 300 bytes. The limit of 240 falls between two letters, so exactly
  // 120 are kept.
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "ñ";
  auto cut = safe_file_name(two_byte);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 240u);
  // Bytes that are no UTF-8 (a run of continuation bytes) are cut at the limit,
  // not backed up over: the name was left empty.
  auto raw = safe_file_name("C" + std::string(240, '\xAF'));
  ASSERT_TRUE(raw);
  // The input is 241 bytes, one over the limit, so a single byte is lost.
  EXPECT_EQ(*raw, "C" + std::string(239, '\xAF'));
  auto raw_ext = safe_file_name("C" + std::string(300, '\xAF') + ".png");
  ASSERT_TRUE(raw_ext);
  EXPECT_EQ(raw_ext->size(), 240u);
  EXPECT_TRUE(raw_ext->starts_with("C") && raw_ext->ends_with(".png"));
}

TEST(MediaPaths, APeersFileNameShapedLikeAStoreNameIsRefused) {
  const std::string cid(64, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The shape is judged after the reduction, which is why "../x/" before a CID does not help it
  // through. Near misses (63 or 65 digits, a 'g', an added ".jpg") pass unchanged.
  const std::vector<Case> cases = {
      {"foto.jpg", "foto.jpg"},
      {cid, std::nullopt},
      {"../x/" + cid, std::nullopt},
      {"0123456789ABCDEF" + std::string(48, 'f'), std::nullopt},  // either case
      {cid + ".mime", std::nullopt},
      {"tipo.MIME", std::nullopt},
      {".mime", std::nullopt},
      {cid.substr(1), cid.substr(1)},  // 63 digits
      {cid + "0", cid + "0"},          // 65
      {cid + ".jpg", cid + ".jpg"},
      {std::string(63, 'a') + "g", std::string(63, 'a') + "g"},
      {"mime", "mime"},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_file_name(c.in), c.out) << c.in;
}

TEST(MediaPaths, RelativePathsWithDotsOrRootsAreRefused) {
  for (const std::string& ok : std::vector<std::string>{"g_" + kGroup + "/foto.jpg", kGroup, "_fragments/x"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../b", "a//b", "a/./b", "a/", "a\\b", "a\nb"}) {
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  }
}

TEST(MediaPaths, MediaAndLetheRoots) {
  const fs::path data = "/data";
  EXPECT_EQ(media_root_dir(data, std::nullopt), "/data/media");
  EXPECT_EQ(media_root_dir(data, std::string()), "/data/media");  // empty counts as absent
  EXPECT_EQ(media_root_dir(data, std::string("/mnt/Fotos")), "/mnt/Fotos");

  EXPECT_EQ(lethe_root_dir("/data/media", std::nullopt), "/data/lethe");
  EXPECT_EQ(lethe_root_dir("/data/media", std::string()), "/data/lethe");
  EXPECT_EQ(lethe_root_dir("/data/media", std::string("/v/lethe")), "/v/lethe");
  // The sibling rule needs the last component to be "media"; under any other name the folder goes
  // inside the root, not beside it.
  EXPECT_EQ(lethe_root_dir("/mnt/Fotos", std::nullopt), "/mnt/Fotos/lethe");
  EXPECT_EQ(lethe_root_dir("/mnt/Media", std::nullopt), "/mnt/Media/lethe");  // case counts
}

TEST(MediaPaths, OverrideListIsReplacedWholeAndSearchedFirst) {
  // Declared before the first change to the list, so the list is emptied however the test ends.
  OverrideReset reset;
  const fs::path data = "/data";
  EXPECT_EQ(primary_lethe_root(data), "/data/media/lethe");
  EXPECT_EQ(all_lethe_roots(data), std::vector<fs::path>{"/data/media/lethe"});
  set_lethe_root_override(fs::path("/vol/lethe"));
  EXPECT_EQ(primary_lethe_root(data), "/vol/lethe");
  // An override goes ahead of the default root but does not replace it in the search.
  EXPECT_EQ(all_lethe_roots(data), (std::vector<fs::path>{"/vol/lethe", "/data/media/lethe"}));
  set_lethe_root_override(fs::path("/data/media/lethe"));  // the default once only
  EXPECT_EQ(all_lethe_roots(data), std::vector<fs::path>{"/data/media/lethe"});
  set_lethe_root_override(std::nullopt);
  EXPECT_TRUE(lethe_root_overrides().empty());
}

TEST(MediaPaths, GroupFolderNames) {
  struct Case {
    std::string name;
    std::string part;
  };
  std::string seventy(70, 'a');
  // 59 ASCII letters then "ñ" (2 bytes): the 60th byte falls inside it.
  std::string straddle = std::string(59, 'b') + "ñ" + "zz";
  // Trimming follows replacement: "Mi grupo!" turns into "Mi_grupo_" and then loses its last "_".
  // Bytes that are not UTF-8 are replaced too, so "\xff\xfe bad" comes down to "bad".
  const std::vector<Case> cases = {
      {"Mi grupo!", "Mi_grupo"},
      {"___", "group"},
      {"", "group"},
      {"niño² á-b", "niño²_á-b"},
      {"a_b", "a_b"},
      {seventy, std::string(60, 'a')},
      {straddle, std::string(59, 'b')},
      {"日本語", "日本語"},
      {"\xff\xfe bad", "bad"},
  };
  for (const auto& c : cases) {
    auto name = group_folder_name(kGroup, c.name);
    ASSERT_TRUE(name) << c.name;
    // The 60-byte cut applies to the name part alone; the id is appended whole, giving at most 60
    // + 1 + 64 = 125 bytes.
    EXPECT_EQ(*name, c.part + "_" + kGroup) << c.name;
  }
  // The name is valid in both calls, so only the id can cause the refusal.
  EXPECT_FALSE(group_folder_name("../../x", "g"));
  EXPECT_FALSE(group_folder_name(std::string(64, 'A'), "g"));
}

TEST(MediaPaths, CreateMediaDirMakesParentsAndNamesTheFolderOnFailure) {
  TempDir dir;
  EXPECT_TRUE(create_media_dir(dir / "a/b/c"));
  EXPECT_TRUE(create_media_dir(dir / "a/b/c"));  // existing is fine
  // A regular file in the parent's place makes creation fail even for a privileged user, which a
  // permission bit would not.
  touch(dir / "file");
  auto failed = create_media_dir(dir / "file/sub");
  ASSERT_FALSE(failed);
  // Only the start and end are compared, since the text between them is the system's own error
  // message.
  EXPECT_TRUE(failed.error().message().starts_with("no se pudo crear el directorio " + (dir / "file/sub").string() + ": "));
  EXPECT_TRUE(failed.error().message().ends_with(" (volumen no disponible o ruta inválida)"));
}

}  // namespace
}  // namespace quorbelle::media
