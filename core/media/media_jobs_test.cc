// The blocking media jobs against a real store in a temporary folder and real
// files, run through run_media_job on a real runtime.
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_jobs.h"
#include "core/media/testing/media_fixtures.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using namespace testing;

// Gives each test its own store and media folders under one temporary directory. Tests put items
// in through stored_in_group or store_media_bytes, add messages where a job looks items up through
// them, then call the jobs directly.
class MediaJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir / "db");
    ASSERT_TRUE(opened) << opened.error().message();
    // The jobs take a StoreHandle, so the opened store is moved into a shared pointer.
    store = std::shared_ptr<store::Store>(std::move(*opened));
  }

  fs::path data() const { return dir.path(); }
  // The same folder as data() / "media", so group folders and flat items lie side by side under
  // it.
  fs::path root() const { return dir / "media"; }

  // Stores `bytes` in a group folder under `name` and indexes it, as a send does.
  std::string stored_in_group(const Bytes& bytes, const std::string& mime, const std::string& name) {
    // Ends in the group id that add_message gives its messages.
    const std::string folder = "g_" + std::string(64, 'a');
    auto stored = store_group_media(root(), folder, bytes, mime, name);
    // EXPECT is used because gtest's ASSERT macros need a function that returns void, and this one
    // returns the CID.
    EXPECT_TRUE(stored);
    EXPECT_TRUE(store->media().set_media_path(stored->cid, folder + "/" + stored->stored_name));
    return stored->cid;
  }

  // Overwrites the identity fields and keeps the caller's media fields, so a test fills in only
  // what its lookup depends on. An ASSERT failing in here ends this helper, not the test that
  // called it.
  void add_message(const std::string& id, const wire::ChatMessage& fields) {
    wire::ChatMessage m = fields;
    m.id = id;
    m.group_id = std::string(64, 'a');
    m.sender_peer_id = Bytes{0x00, 0x24, 0x08, 0x01};
    m.timestamp = 1700000000;
    ASSERT_TRUE(store->messages().insert_message(m));
  }

  // Declared before the store: members are destroyed in reverse order, so this fixture lets go of
  // its store handle before the folder object goes.
  quorbelle::testing::TempDir dir;
  StoreHandle store;
};

// Undecodable bytes give 0 by 0, so a bad thumbnail fails the size comparison instead of
// dereferencing an empty result.
std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& jpeg) {
  auto d = decode_image(jpeg);
  return d ? std::make_pair(d->width, d->height) : std::make_pair(0u, 0u);
}

TEST_F(MediaJobsTest, StoreLookups) {
  const std::string cid(64, '1');
  EXPECT_FALSE(lookup_media_path_job(store, cid));
  ASSERT_TRUE(store->media().set_media_path(cid, "g/x.jpg"));
  EXPECT_EQ(lookup_media_path_job(store, cid), "g/x.jpg");

  EXPECT_FALSE(read_custom_media_path_job(store));
  // The key is spelled out rather than taken from kCustomMediaPathKey, so a change to the
  // constant, which would orphan saved settings, fails here.
  ASSERT_TRUE(store->settings().set_config("media:custom_path", "/mnt/fotos"));
  EXPECT_EQ(read_custom_media_path_job(store), "/mnt/fotos");

  // The CID already has a path at this point but no message, which shows that the size comes from
  // messages alone.
  EXPECT_EQ(lookup_media_size_job(store, cid), 0u);
  wire::ChatMessage m;
  m.media_cid = cid;
  m.media_size = 123456;
  add_message("m1", m);
  EXPECT_EQ(lookup_media_size_job(store, cid), 123456u);
}

TEST_F(MediaJobsTest, ThumbnailsOfImagesAndTheItemsThatComeBackAsTheyAre) {
  // The longer side is fitted to the box and the shape is kept: 800x600 is scaled by 200/800 to
  // 200x150, and by 500/800 to 500x375.
  const std::string image = stored_in_group(grey_jpeg(800, 600), "image/jpeg", "foto.jpg");
  auto small = make_thumbnail_job(image, data(), root(), store, ThumbnailSize::kSmall);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->generated);
  EXPECT_EQ(small->mime, "image/jpeg");
  EXPECT_EQ(size_of(small->bytes), std::make_pair(200u, 150u));
  auto large = make_thumbnail_job(image, data(), root(), store, ThumbnailSize::kLarge);
  ASSERT_TRUE(large);
  EXPECT_EQ(size_of(large->bytes), std::make_pair(500u, 375u));

  struct Case {
    const char* what;
    Bytes bytes;
    std::string mime;
  };
  // Each case leaves the image path at a different point. The PDF fails the "image/" test, the
  // second is a real JPEG whose type lacks the slash, and the third passes the test but fails to
  // decode.
  const std::vector<Case> cases = {
      {"a document", to_bytes("%PDF-1.4 ..."), "application/pdf"},
      {"a MIME type of 5 bytes", grey_jpeg(10, 10), "image"},
      {"an image that does not decode", to_bytes("not really a png"), "image/png"},
  };
  for (const auto& c : cases) {
    // Stored flat with no path set in the store, so the job has to find the item by its CID alone.
    auto cid = store_media_bytes(data(), c.bytes, c.mime);
    ASSERT_TRUE(cid);
    auto got = make_thumbnail_job(*cid, data(), root(), store, ThumbnailSize::kSmall);
    ASSERT_TRUE(got) << c.what;
    EXPECT_FALSE(got->generated) << c.what;
    EXPECT_EQ(got->bytes, c.bytes) << c.what;
    EXPECT_EQ(got->mime, c.mime) << c.what;
  }
  // An unknown CID and a text that is no CID both give an empty result.
  EXPECT_FALSE(make_thumbnail_job(std::string(64, '9'), data(), root(), store, ThumbnailSize::kSmall));
  EXPECT_FALSE(make_thumbnail_job("../../etc/passwd", data(), root(), store, ThumbnailSize::kSmall));
}

TEST_F(MediaJobsTest, VideoThumbnailsNeverFallBackToTheVideo) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  VideoSpec spec;
  spec.seconds = 2;
  auto file = video_fixture(spec);
  ASSERT_TRUE(file);
  const std::string video = stored_in_group(read_file(*file).value(), "video/mp4", "clip.mp4");
  auto thumb = make_thumbnail_job(video, data(), root(), store, ThumbnailSize::kSmall);
  ASSERT_TRUE(thumb);
  EXPECT_TRUE(thumb->generated);
  EXPECT_EQ(thumb->mime, "image/jpeg");
  EXPECT_EQ(size_of(thumb->bytes), std::make_pair(200u, 150u));

  // A "video" whose frame cannot be decoded: nothing, not the file.
  auto broken = store_media_bytes(data(), to_bytes("these bytes are no video"), "video/mp4");
  ASSERT_TRUE(broken);
  // A result with generated = false would also fail here, as the job must return nothing at all
  // for a video.
  EXPECT_FALSE(make_thumbnail_job(*broken, data(), root(), store, ThumbnailSize::kLarge));
}

TEST_F(MediaJobsTest, ReadsMetaAndReceivedItems) {
  const Bytes bytes = to_bytes("0123456789");
  store_received_media_job(data(), bytes, "text/plain");
  // The job returns no CID, so the test computes it from the bytes to find the file.
  const std::string cid = compute_cid(bytes);
  EXPECT_TRUE(fs::exists(data() / "media" / cid));

  auto whole = read_media_job(data(), root(), cid, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, bytes);
  EXPECT_EQ(whole->mime, "text/plain");
  EXPECT_EQ(media_meta_job(data(), root(), cid, std::nullopt), (MediaMeta{10, "text/plain"}));
  // Offset 7 of 10 bytes leaves 3, so a request for 100 is shortened to "789". An offset equal to
  // the size is a success with no bytes, not an error.
  EXPECT_EQ(read_media_chunk_job(data(), root(), cid, std::nullopt, 7, 100).value(), to_bytes("789"));
  EXPECT_TRUE(read_media_chunk_job(data(), root(), cid, std::nullopt, 10, 100).value().empty());

  // Written by hand, so there is no recorded type. The content does not hash to this name either,
  // and the size and type are still reported.
  const std::string bare(64, 'b');
  std::ofstream(data() / "media" / bare) << "x";
  EXPECT_EQ(media_meta_job(data(), root(), bare, std::nullopt), (MediaMeta{1, "application/octet-stream"}));

  const std::string missing(64, 'c');
  EXPECT_FALSE(read_media_job(data(), root(), missing, std::nullopt));
  EXPECT_FALSE(media_meta_job(data(), root(), missing, std::nullopt));
  auto chunk = read_media_chunk_job(data(), root(), missing, std::nullopt, 0, 10);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "media not found");
  EXPECT_EQ(chunk.error().code(), ErrorCode::kNotFound);
}

TEST_F(MediaJobsTest, HlsJobs) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  VideoSpec spec;
  spec.seconds = 10;
  spec.audio_seconds = 9;
  auto file = video_fixture(spec);
  ASSERT_TRUE(file);
  auto cut = segment_hls_job(*file);
  ASSERT_TRUE(cut);
  // An ASSERT, because segment_cids[1] is indexed further down.
  ASSERT_EQ(cut->segments.size(), 3u);
  const fs::path text = dir / "notes.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the job
  // opens it.
  std::ofstream(text) << "no video";
  EXPECT_FALSE(segment_hls_job(text));
  EXPECT_FALSE(segment_hls_job(dir / "missing.mp4"));

  // The stored video, found again through its message by a segment's CID.
  const std::string video = stored_in_group(read_file(*file).value(), "video/mp4", "clip.mp4");
  wire::ChatMessage m;
  m.media_cid = video;
  m.hls_init_cid = cut->init_cid;
  m.hls_segment_cids = cut->segment_cids;
  add_message("v1", m);
  // A segment and the init must both lead back to the one message. Equal CIDs also show that
  // cutting the same file twice gives the same bytes, without which a regenerated package could
  // not answer for the CID that was asked.
  for (const std::string& asked : {cut->segment_cids[1], cut->init_cid}) {
    auto again = regenerate_hls_job(store, data(), root(), asked);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->segment_cids, cut->segment_cids);
    EXPECT_EQ(again->init_cid, cut->init_cid);
  }
  LogCapture log;
  // No message carries the first CID and the second text is no CID; both end before any file is
  // read and leave the log empty.
  EXPECT_FALSE(regenerate_hls_job(store, data(), root(), std::string(64, 'd')));
  EXPECT_FALSE(regenerate_hls_job(store, data(), root(), "%"));
  EXPECT_TRUE(log.lines().empty());

  // A video whose file no longer cuts: the failure is logged with its short CID.
  const std::string damaged = stored_in_group(to_bytes("garbage instead of a movie"), "video/mp4", "bad.mp4");
  wire::ChatMessage bad;
  bad.media_cid = damaged;
  // No segments are listed, so the video can be found only through its init CID.
  bad.hls_init_cid = std::string(64, 'e');
  add_message("v2", bad);
  EXPECT_FALSE(regenerate_hls_job(store, data(), root(), std::string(64, 'e')));
  // The log carries the first 16 characters of the video's CID, not of the init CID that was asked
  // for.
  EXPECT_TRUE(log.saw("[HLS-REGEN] segment_video failed for " + damaged.substr(0, 16) + ": "));
}

TEST(RunMediaJob, ResultsAndFailures) {
  runtime::Runtime rt(1, 2);
  auto value = rt.block_on(run_media_job([] { return 42; }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  // Two layers again: the job itself succeeded, and the value it returned is an empty optional.
  auto absent = rt.block_on(run_media_job([] { return std::optional<int>{}; }));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  int side = 0;
  // Capturing by reference works because block_on waits for the job before side goes out of scope.
  auto done = rt.block_on(run_media_job([&side] { side = 7; }));
  EXPECT_TRUE(done);
  EXPECT_EQ(side, 7);
  // The return type is written out because a lambda that only throws would be deduced as void and
  // take the other branch of run_media_job.
  auto failed = rt.block_on(run_media_job([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "media job failed: boom");
  EXPECT_EQ(failed.error().code(), ErrorCode::kInternal);
}

}  // namespace
}  // namespace quorbelle::media
