// Video thumbnails from real ffmpeg files: the frame fits the box (display aspect
// kept), the limits give nothing rather than waiting, and each outcome is logged.
#include <fstream>

#include <gtest/gtest.h>

#include "core/media/image_decode.h"
#include "core/media/testing/media_fixtures.h"
#include "core/media/thumbnails.h"
#include "core/media/video_frame.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using namespace testing;

class VideoThumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below can count on
    // ffmpeg.
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  quorbelle::testing::TempDir dir;
};

// Undecodable bytes give 0 x 0, which matches no expected size and so fails the comparison instead
// of reading an empty result.
std::pair<std::uint32_t, std::uint32_t> jpeg_size(const Bytes& jpeg) {
  auto d = decode_image(jpeg);
  return d ? std::make_pair(d->width, d->height) : std::make_pair(0u, 0u);
}

TEST_F(VideoThumbnail, AFrameFitsTheBox) {
  VideoSpec spec;
  spec.seconds = 3;
  spec.width = 320;
  spec.height = 240;
  auto file = video_fixture(spec);
  ASSERT_TRUE(file);
  // Made after the fixture, so the log starts with the thumbnail calls under test.
  LogCapture log;
  struct Case {
    std::uint32_t box, w, h;
  };
  // The 4:3 picture is bound by its width: 240 * 200 / 320 = 150. The boxes of 500 and 400 are
  // larger than the source and check that it is enlarged.
  for (const auto& c : std::vector<Case>{{200, 200, 150}, {500, 500, 375}, {400, 400, 300}}) {
    auto thumb = make_video_thumbnail(file->string(), "video/mp4", c.box, 75);
    ASSERT_TRUE(thumb) << c.box;
    EXPECT_EQ(detect_image_format(*thumb), ImageFormat::kJpeg);
    EXPECT_EQ(jpeg_size(*thumb), std::make_pair(c.w, c.h)) << c.box;
  }
  EXPECT_TRUE(log.saw("Video thumbnail request: " + file->string() + " (200px, q75, video/mp4)"));
  EXPECT_TRUE(log.saw("Video thumbnail generated: " + file->string()));
}

TEST_F(VideoThumbnail, NonSquarePixelsAreFittedAsShown) {
  VideoSpec spec;
  spec.seconds = 1;
  // Needed because the extra arguments do not enter the file name; without it this spec could pick
  // up a plain one-second fixture.
  spec.extra_name = "sar2";
  spec.extra_args = {"-vf", "setsar=2"};  // 160 x 120 stored, 320 x 120 shown
  auto file = video_fixture(spec);
  ASSERT_TRUE(file);
  auto frame = decode_video_frame(*file, 200);
  ASSERT_TRUE(frame);
  // The shown size of 320 x 120 scales by 200 / 320, which gives 200 x 75; fitting the stored 160
  // x 120 would give 200 x 150.
  EXPECT_EQ(std::make_pair(frame->width, frame->height), std::make_pair(200u, 75u));
  EXPECT_EQ(frame->format, PixelFormat::kRgb8);
}

TEST_F(VideoThumbnail, WhatCannotBeDecodedGivesNothing) {
  const fs::path text = dir / "notes";
  std::ofstream(text) << "not a video at all";
  LogCapture log;
  EXPECT_FALSE(make_video_thumbnail(text.string(), "video/mp4", 200, 75));
  EXPECT_TRUE(log.saw("Video thumbnail generation returned None: " + text.string()));
  EXPECT_FALSE(make_video_thumbnail((dir / "missing").string(), "video/mp4", 200, 75));

  VideoSpec spec;
  spec.seconds = 1;
  auto file = video_fixture(spec);
  ASSERT_TRUE(file);
  VideoFrameLimits no_time;
  // The deadline has already passed when the file is opened, so no packet is read.
  no_time.time_limit = std::chrono::milliseconds(0);
  EXPECT_FALSE(decode_video_frame(*file, 200, no_time));
  VideoFrameLimits small_frames;
  // 160 * 120 = 19200 pixels exceeds the 10000 allowed here.
  small_frames.max_pixels = 100 * 100;  // the file is 160 x 120
  EXPECT_FALSE(decode_video_frame(*file, 200, small_frames));
  VideoFrameLimits few_packets;
  // The read loop never starts, so there is no frame to fall back on.
  few_packets.max_packets = 0;
  EXPECT_FALSE(decode_video_frame(*file, 200, few_packets));
  // The same file decodes under the default limits, which ties the three refusals above to the
  // limits and not to the file.
  EXPECT_TRUE(decode_video_frame(*file, 200));
}

TEST(VideoThumbnailNames, ExtensionOfAMimeType) {
  // Matching is exact and case-sensitive, so the upper-case QuickTime type falls through to mp4
  // just like unknown or empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video/webm", "webm"},      {"video/3gpp", "3gp"},        {"video/x-flv", "flv"},
      {"video/x-ms-wmv", "wmv"},   {"video/quicktime", "mov"},   {"video/x-msvideo", "avi"},
      {"video/x-matroska", "mkv"}, {"video/mp4", "mp4"},         {"VIDEO/QUICKTIME", "mp4"},
      {"application/octet-stream", "mp4"}, {"", "mp4"},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(video_extension_for_mime(mime), ext) << mime;
}

}  // namespace
}  // namespace quorbelle::media
