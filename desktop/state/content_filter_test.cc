/*
 * Runs the filter against a real store: each FilterFixture opens a fresh one in its own temporary
 * folder, list() puts a hash on its blocklist, and load_blocklist must follow before the in-memory
 * checks can see it. Results are read from the returned status, from the rows of blocked_events
 * and from the shared LogCapture, which a test empties with take() just before the step it
 * measures. The scan tests need no load for their listed names, because the scan reads the store
 * itself.
 */
#include "desktop/state/content_filter.h"

#include <cstdlib>
#include <fstream>

#include <gif_lib.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/perceptual_hash.h"

namespace quorbelle::desktop::state {
namespace {

namespace fs = std::filesystem;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using quorbelle::testing::TempDir;

// Small pictures of every decoded format, shared with the media library's fuzz
// corpus.
Bytes sample(const char* name) {
  // Without QB_SOURCE_DIR the path is relative to the working directory, so the tests must then be
  // run from the top of the source tree.
  const char* root = std::getenv("QB_SOURCE_DIR");
  const fs::path dir = fs::path(root ? root : ".") / "core" / "media" / "fuzz" / "corpus" / "media_image_fuzz";
  auto bytes = read_file(dir / name);
  // Throwing stops the test at once; an empty result would let the "passes the filter"
  // expectations succeed without testing a picture.
  if (!bytes) throw std::runtime_error(bytes.error().message());
  return *bytes;
}

// A GIF of `frames` frames of 24 x 16 pixels on a grey palette; frame k is the
// pattern shifted by k.
Bytes make_gif(int frames) {
  Bytes out;
  // giflib hands over the encoded bytes piece by piece. UserData is the &out given to EGifOpen,
  // and returning n reports the whole piece as written; a smaller number would count as a write
  // error.
  auto write = [](GifFileType* gif, const GifByteType* data, int n) {
    auto* buf = static_cast<Bytes*>(gif->UserData);
    buf->insert(buf->end(), data, data + n);
    return n;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen");
  GifColorType colors[256];
  // Entry i has red i, green 255 - i and blue i / 2, so index 100 is the colour (100, 155, 50).
  for (int i = 0; i < 256; ++i) colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                                             static_cast<GifByteType>(i / 2)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 24, 16, 8, 0, map);
  for (int k = 0; k < frames; ++k) {
    EGifPutImageDesc(gif, 0, 0, 24, 16, false, nullptr);
    for (int y = 0; y < 16; ++y) {
      GifPixelType row[24];
      // Indexes wrap at 256. Pixel (0, 0) is index 0 in frame 0 and index 90 in frame 1, so the
      // frames are visibly different pictures.
      for (int x = 0; x < 24; ++x) row[x] = static_cast<GifPixelType>((x * 11 + y * 17 + k * 90) % 256);
      EGifPutLine(gif, row, 24);
    }
  }
  // Closing writes the GIF trailer and frees `gif`, so `out` is complete only after this call. The
  // library keeps its own copy of the colour map, which is why `map` is freed separately.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

struct FilterFixture {
  FilterFixture() {
    // The database sits inside the directory that data_dir() returns, next to where the scan tests
    // create "media".
    auto opened = store::Store::open(tmp / "data" / "db");
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::move(*opened);
  }
  // The category given here is not the one the events carry: the filter writes "blocked" for every
  // hit. A failed ASSERT returns from this helper alone, and the calling test goes on.
  void list(std::string hash, std::string type) {
    std::vector<wire::BlocklistEntry> rows{{std::move(hash), std::move(type), "csam"}};
    ASSERT_TRUE(store->blocklist().import_remote_blocklist(rows));
  }
  // "cid|hash_matched|hash_type|category|source_context" per blocked event.
  std::vector<std::string> events() {
    return store->database()
        .read([](store::Connection& c) {
          return store::query_list<std::string>(
              c,
              "SELECT cid || '|' || hash_matched || '|' || hash_type || '|' || category || '|' || source_context "
              "FROM blocked_events ORDER BY id");
        })
        .value();
  }
  fs::path data_dir() const { return tmp / "data"; }

  // Declared before the store so that it is destroyed after it: the database is closed while its
  // folder still belongs to the fixture.
  TempDir tmp;
  std::unique_ptr<store::Store> store;
  ContentFilter filter;
};

TEST(ContentFilterTest, ABytesSha256OnTheListBlocksWithAnEvent) {
  FilterFixture f;
  const Bytes bytes = sample("rgb.jpg");
  const std::string cid = sha256_hex(bytes);
  f.list(cid, "sha256");
  // The digest of zero bytes is listed as well, so the empty input further down is refused by an
  // ordinary match and not by a special case for emptiness.
  f.list(sha256_hex({}), "sha256");
  f.filter.load_blocklist(*f.store);
  auto& log = LogCapture::instance();
  log.take();
  Status checked = f.filter.check_media(bytes, *f.store, filter_context::kP2pV1Inbound);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Contenido bloqueado por filtro de seguridad");
  // On a SHA-256 hit the content's own digest is also the hash that matched, so it appears twice.
  EXPECT_EQ(f.events(), std::vector<std::string>{cid + "|" + cid + "|sha256|blocked|p2p_v1_inbound"});
  EXPECT_EQ(count_containing(log.take(), "[CONTENT-FILTER] Blocked by SHA256: " + cid.substr(0, 16) +
                                             " context=p2p_v1_inbound"),
            1);
  EXPECT_FALSE(f.filter.check_media({}, *f.store, filter_context::kShareFileData));  // empty input, listed
  EXPECT_TRUE(f.filter.is_blocked_sha256(cid));
  // A digest the caller took is the one checked: the bytes are not hashed again.
  EXPECT_FALSE(f.filter.check_media_hashed(bytes, cid, *f.store, filter_context::kSendMediaFile));
  // The bytes are listed, yet they pass under another digest: the SHA-256 test relies on the one
  // handed in, and their perceptual hash is not on the list.
  EXPECT_TRUE(f.filter.check_media_hashed(bytes, sha256_hex(to_bytes("other")), *f.store,
                                          filter_context::kSendMediaFile));
}

TEST(ContentFilterTest, HashesMatchOnlyAsWrittenAndUnknownTypesAreNotLoaded) {
  FilterFixture f;
  const Bytes bytes = sample("small.webp");
  std::string upper = sha256_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // check_media computes a lower-case digest, so this row is loaded but cannot equal it. The "md5"
  // row below holds the right digest, and just its type keeps it out of the sets.
  f.list(upper, "sha256");
  f.list(sha256_hex(bytes), "md5");
  f.filter.load_blocklist(*f.store);
  EXPECT_TRUE(f.filter.check_media(bytes, *f.store, filter_context::kSendMediaFile));
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.filter.check_media({}, *f.store, filter_context::kSendMediaFile));
}

TEST(ContentFilterTest, EveryFormatIsCaughtByItsExactPerceptualHash) {
  // A new fixture for each format starts with no events, so the comparison below can demand
  // exactly one.
  for (const char* name : {"rgb.jpg", "grey.jpg", "alpha.png", "grey16.png", "small.webp", "animated.gif"}) {
    FilterFixture f;
    const Bytes bytes = std::string_view(name) == "animated.gif" ? make_gif(2) : sample(name);
    const auto phash = image_perceptual_hash(bytes);
    ASSERT_TRUE(phash) << name;
    // Also guards the access to near[15] below.
    ASSERT_EQ(phash->size(), 16u);
    // One bit off is a different hash.
    std::string near = *phash;
    // A last digit of '0' becomes '1' and any other becomes '0', so `near` always differs from the
    // real hash in that one digit.
    near[15] = near[15] == '0' ? '1' : '0';
    f.list(near, "phash");
    f.filter.load_blocklist(*f.store);
    EXPECT_TRUE(f.filter.check_media(bytes, *f.store, filter_context::kNerveFetch)) << name;

    // The exact hash joins `near` in the store, and a second load is needed for the filter to see
    // it. The single event expected below also proves that the check against `near` wrote none.
    f.list(*phash, "phash");
    f.filter.load_blocklist(*f.store);
    auto& log = LogCapture::instance();
    log.take();
    Status checked = f.filter.check_media(bytes, *f.store, filter_context::kNerveFetch);
    ASSERT_FALSE(checked) << name;
    const std::string cid = sha256_hex(bytes);
    EXPECT_EQ(f.events(), std::vector<std::string>{cid + "|" + *phash + "|phash|blocked|nerve_fetch"}) << name;
    EXPECT_EQ(count_containing(log.take(), "[CONTENT-FILTER] Blocked by pHash: " + cid.substr(0, 16) +
                                               " matched=" + *phash + " context=nerve_fetch"),
              1);
  }
}

TEST(ContentFilterTest, ALargeJpegHashesAsItsWholeDecodedPicture) {
  // Past a megapixel the rows are resampled on a second thread as they are
  // decoded; the hash must be that of the whole decoded picture all the same, and
  // a picture cut short must give no hash and leave no thread behind.
  media::Image picture;
  // 1500 x 1000 is 1.5 million pixels, enough to take the two-thread path described above.
  picture.width = picture.stored_width = 1500;
  picture.height = picture.stored_height = 1000;
  picture.format = media::PixelFormat::kRgb8;
  picture.pixels.resize(std::size_t{1500} * 1000 * 3);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    // A row is 1500 * 3 = 4500 bytes, so i / 4500 is the row number and moves the pattern on by 3
    // more per row. Row 0 starts with 0, row 1 with (31500 + 3) % 251 = 128.
    picture.pixels[i] = static_cast<std::uint8_t>((i * 7 + (i / 4500) * 3) % 251);
  }
  const Bytes jpeg = media::encode_jpeg(picture, 85).value();
  auto whole = media::decode_image(jpeg);
  ASSERT_TRUE(whole);
  // The reference value: decode everything first, then hash the finished pixels in one call.
  const PixelView view{whole->width, whole->height, 3, false, whole->pixels};
  EXPECT_EQ(image_perceptual_hash(jpeg), perceptual_hash_text(perceptual_hash(view)));

  // Cut short, libjpeg fills the missing rows or fails; either way both paths
  // agree, and nothing hangs on the thread.
  for (std::size_t keep : {300u, 600u, 5000u}) {
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep));
    auto decoded = media::decode_image(cut);
    // When the full decoder refuses the cut file, the filter must give no hash either, rather than
    // one taken from the rows it had so far.
    if (!decoded) {
      EXPECT_FALSE(image_perceptual_hash(cut)) << keep;
      continue;
    }
    const PixelView part{decoded->width, decoded->height, 3, false, decoded->pixels};
    EXPECT_EQ(image_perceptual_hash(cut), perceptual_hash_text(perceptual_hash(part))) << keep;
  }
}

TEST(ContentFilterTest, AnAnimatedGifIsHashedByItsFirstFrame) {
  // make_gif draws frame 0 identically in both files, so a hash that took in the second frame
  // would differ.
  const auto one = image_perceptual_hash(make_gif(1));
  const auto two = image_perceptual_hash(make_gif(2));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
}

TEST(ContentFilterTest, HostileAndForeignBytesAreTestedBySha256Only) {
  FilterFixture f;
  // The blocklist is empty, so nothing can match: the loop shows that input which cannot be
  // decoded is accepted and not turned into a refusal.
  f.filter.load_blocklist(*f.store);
  const Bytes jpeg = sample("rgb.jpg");
  std::vector<Bytes> inputs = {
      sample("huge.gif"),                                     // a screen far past the memory bound
      Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),    // cut short
      Bytes(jpeg.begin(), jpeg.begin() + 4),                  // a signature and nothing more
      to_bytes("\x89PNG\r\n\x1a\n garbage after the signature"),
      to_bytes("RIFF\xff\xff\xff\xffWEBPVP8 "),
      to_bytes("GIF89a"),
      to_bytes("BM not a format the filter decodes"),
      to_bytes("ftypisom: a video"),
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_TRUE(f.filter.check_media(inputs[i], *f.store, filter_context::kP2pV2Chunked)) << i;
  }
  // The loop cannot tell "no hash" from "a hash that is not listed", so these two ask for the hash
  // itself.
  EXPECT_FALSE(image_perceptual_hash(sample("huge.gif")));
  EXPECT_FALSE(image_perceptual_hash(to_bytes("BM not a format the filter decodes")));
}

TEST(ContentFilterTest, TheSetsAreFilledOnceAndTheScanActsOnLaterEntries) {
  FilterFixture f;
  // Loaded before the row is added, so the in-memory set lacks `cid` and the check below passes.
  f.filter.load_blocklist(*f.store);
  const Bytes bytes = sample("small.gif");
  const std::string cid = sha256_hex(bytes);
  f.list(cid, "sha256");  // added while running
  EXPECT_TRUE(f.filter.check_media(bytes, *f.store, filter_context::kShareFiles));

  fs::create_directories(f.data_dir() / "media" / "group_x");
  // The scan recognises stored media by name, so the file must be called by its digest, and
  // group_x lies one level below the root, where it still looks.
  ASSERT_TRUE(write_file_atomic(f.data_dir() / "media" / "group_x" / cid, bytes));
  auto& log = LogCapture::instance();
  log.take();
  scan_existing_media(*f.store, f.data_dir());
  // One event in all: the earlier check wrote none, and the file was met in a single pass.
  EXPECT_EQ(f.events(), std::vector<std::string>{cid + "|" + cid + "|sha256|blocked|scan_existing"});
  auto lines = log.take();
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Flagged blocked media (not pinning): " + cid.substr(0, 16)), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Scan complete: 1 blocked files flagged (kept on disk, not served)"),
            1);
  EXPECT_TRUE(fs::exists(f.data_dir() / "media" / "group_x" / cid));  // kept on disk
}

TEST(ContentFilterTest, TheScanLooksOnlyWhereMediaFilesLive) {
  FilterFixture f;
  // Every name is a valid 64-digit one, and the files contain just "x": what decides is the name
  // and the folder, not the content.
  auto name = [](char c) { return std::string(64, c); };
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) f.list(name(c), "sha256");
  f.list(std::string(64, '1'), "sha256");
  const fs::path flat = f.data_dir() / "media";
  const fs::path custom = f.tmp / "custom";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  touch(flat / name('a'));                      // directly in the flat folder: examined
  touch(flat / "sub" / name('b'));              // below the flat folder, not the root: not examined
  touch(custom / name('c'));                    // directly in the custom root: examined
  touch(custom / "group" / name('d'));          // one level down: examined
  touch(custom / "group" / "deeper" / name('e'));  // two levels down: not examined
  touch(custom / (name('f') + ".part"));        // a partial download: never
  // 68 characters, so the length test rejects it although its first 64 are listed.
  touch(custom / (std::string(64, '1') + ".jpg"));
  // Moves the media root from `flat` to `custom`. The scan still reads the files directly in
  // `flat`, but takes subfolders from the new root, which leaves out flat/sub.
  ASSERT_TRUE(f.store->settings().set_config(store::config_keys::kMediaCustomPath, custom.string()));
  scan_existing_media(*f.store, f.data_dir());
  auto events = f.events();
  // Directory iteration has no fixed order, so the events are sorted before they are compared.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{name('a') + "|" + name('a') + "|sha256|blocked|scan_existing",
                                              name('c') + "|" + name('c') + "|sha256|blocked|scan_existing",
                                              name('d') + "|" + name('d') + "|sha256|blocked|scan_existing"}));
}

TEST(ContentFilterTest, AScanThatFindsNothingListedLogsNothingAndNoMediaFolderStopsIt) {
  FilterFixture f;
  auto& log = LogCapture::instance();
  log.take();
  scan_existing_media(*f.store, f.data_dir());  // no "media" folder at all
  fs::create_directories(f.data_dir() / "media");
  // A well-formed name that is not listed: it gets as far as the store lookup and is passed over
  // there, and a count of zero suppresses the "Scan complete" line.
  std::ofstream(f.data_dir() / "media" / std::string(64, 'a')) << "x";
  scan_existing_media(*f.store, f.data_dir());
  // Covers both scans, since the log was last emptied before the first.
  EXPECT_EQ(count_containing(log.take(), "[CONTENT-FILTER]"), 0);
  EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace quorbelle::desktop::state
