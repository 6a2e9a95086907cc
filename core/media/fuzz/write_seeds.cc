// Writes the small seed corpora of the media fuzz targets:
//   media_fuzz_seeds <folder>   (then copy into core/media/fuzz/corpus/)
// Seeds come from our own encoders and the hand-built MP4 files of the tests, plus
// headers that claim huge pictures.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io/memory_pipe.h"
#include "core/media/faststart.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_codecs.h"
#include "core/media/testing/media_fixtures.h"

namespace fs = std::filesystem;
using namespace quorbelle;
using namespace quorbelle::media;
using namespace quorbelle::media::testing;

namespace {

// Creates the folder with its missing parents, so callers need no setup. The stream is a
// temporary, which flushes and closes the file when the statement ends.
void put(const fs::path& dir, const std::string& name, ByteView bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Captures what one codec writer puts on the wire. The task is spawned on a private io_context,
// and run() returns only when no work is left, so the bytes are read after the writer has ended.
// The stream is declared before the context and outlives it, which matters because the task holds
// a reference to it.
template <class F>
Bytes written(F write) {
  auto s = io::MemoryStream::reading({});
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, write(*s), boost::asio::detached);
  ctx.run();
  return s->written();
}

}  // namespace

// Takes exactly one argument, the output folder, and returns 2 without it. Seeds go into one
// subfolder for each kind of input.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];

  const fs::path images = out / "media_image_fuzz";
  Image rgb;
  rgb.width = rgb.stored_width = 9;
  rgb.height = rgb.stored_height = 7;
  rgb.format = PixelFormat::kRgb8;
  // Three bytes for each of the 63 pixels, 189 in all. The cast wraps the value at 256, so byte 37
  // holds 259 - 256 = 3, and the picture has varied content without a random source.
  for (std::size_t i = 0; i < 9 * 7 * 3; ++i) rgb.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  put(images, "rgb.jpg", encode_jpeg(rgb, 80).value());
  Image grey = rgb;
  grey.format = PixelFormat::kGray8;
  // One byte per pixel in this format, so only the first 63 of the 189 bytes are kept.
  grey.pixels.resize(9 * 7);
  put(images, "grey.jpg", encode_jpeg(grey, 30).value());
  // The whole file is 35 bytes, far less than the picture size it claims.
  put(images, "huge.gif",
      cat({to_bytes("GIF89a"), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0}, Bytes(6, 0),
           Bytes{0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, Bytes{2, 2, 0x4C, 0x01, 0, 0x3B}}));
  put(images, "small.gif",
      cat({to_bytes("GIF89a"), Bytes{2, 0, 2, 0, 0x80, 0, 0}, Bytes{0, 0, 0, 255, 255, 255},
           Bytes{0x21, 0xF9, 4, 1, 0, 0, 1, 0}, Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x40},
           Bytes{2, 2, 0x44, 0x01, 0, 0x3B}}));

  const fs::path mp4 = out / "media_mp4_fuzz";
  SynthTrack video;
  // Uneven sizes, one longer duration and one nonzero composition offset keep the sample tables
  // from being uniform.
  video.sizes = {10, 20, 30, 40};
  video.durations = {1000, 1000, 3000, 1000};
  video.sync = std::vector<std::uint32_t>{1, 4};
  video.ctts = {0, 500, 0, 0};
  video.samples_per_chunk = 2;
  SynthTrack audio;
  audio.handler = "soun";
  // The ids of the two tracks must differ, since the packager finds a track's fragment by its id.
  audio.track_id = 2;
  audio.sizes = {3, 3, 3};
  audio.durations = {1024, 1024, 1024};
  audio.timescale = 2048;
  audio.co64 = true;
  put(mp4, "moov_last.mp4", synth_mp4({video, audio}));
  put(mp4, "moov_first.mp4", synth_mp4({video, audio}, {true, false}));
  put(mp4, "video_only.mp4", synth_mp4({video}));

  // Requests and answers share a folder because the codec fuzz target feeds the same bytes to the
  // request and response readers of both versions.
  const fs::path codecs = out / "media_codecs_fuzz";
  const std::string cid(64, 'a');
  put(codecs, "v1_request", written([&](io::AsyncStream& s) { return MediaV1Codec::write_request("", s, {cid}); }));
  put(codecs, "v1_response", written([](io::AsyncStream& s) {
        return MediaV1Codec::write_response("", s, {"image/jpeg", to_bytes("jpegdata")});
      }));
  put(codecs, "v2_meta", written([&](io::AsyncStream& s) {
        return MediaV2Codec::write_request("", s, {MediaV2Request::Meta{cid}});
      }));
  put(codecs, "v2_chunk", written([&](io::AsyncStream& s) {
        return MediaV2Codec::write_request("", s, {MediaV2Request::Chunk{cid, 4096, 2097152}});
      }));
  put(codecs, "v2_meta_answer", written([](io::AsyncStream& s) {
        return MediaV2Codec::write_response("", s, {MediaV2Response::Meta{123, "video/mp4", true}});
      }));
  put(codecs, "v2_chunk_answer", written([](io::AsyncStream& s) {
        return MediaV2Codec::write_response("", s, {MediaV2Response::Chunk{7, to_bytes("bytes")}});
      }));
  put(codecs, "v2_error_answer", written([](io::AsyncStream& s) {
        return MediaV2Codec::write_response("", s, {MediaV2Response::Error{"not found"}});
      }));
  return 0;
}
