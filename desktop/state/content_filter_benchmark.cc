// Speed of the content filter's check of one 12-megapixel JPEG (SHA-256, decode,
// Lanczos3 resample to 32 x 32, DCT hash, set lookups) beside a plain
// libjpeg-turbo decode of the same file to RGB, as djpeg does it. The picture is
// made at start; each figure is the best of a few runs of this process, and the
// ratio is taken from figures of this run. Built with the tree, never run by CI:
//   desktop_state_benchmark [--quick]
// (--quick: a 2-megapixel picture and fewer runs, for a smoke run)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>

#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/perceptual_hash.h"

namespace quorbelle::desktop::state {
namespace {

using Clock = std::chrono::steady_clock;

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
  }
}

// A photograph-like picture: smooth gradients with some texture, so the encoder
// keeps a realistic number of coefficients.
media::Image make_picture(std::uint32_t width, std::uint32_t height) {
  media::Image image;
  image.width = width;
  image.height = height;
  image.format = media::PixelFormat::kRgb8;
  image.pixels.resize(std::size_t{width} * height * 3);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 28) - 8;
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      std::uint8_t* px = image.pixels.data() + (std::size_t{y} * width + x) * 3;
      const double r = 128 + 100 * std::sin(6.0 * fx + 2.0 * fy);
      const double g = 128 + 90 * std::cos(4.0 * fy - 3.0 * fx);
      const double b = 128 + 80 * std::sin(9.0 * fx * fy);
      px[0] = static_cast<std::uint8_t>(std::clamp(r + grain, 0.0, 255.0));
      px[1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0.0, 255.0));
      px[2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0.0, 255.0));
    }
  }
  return image;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// What djpeg does for a baseline colour JPEG: full-size RGB scanlines.
std::size_t plain_decode(const Bytes& jpeg, std::vector<std::uint8_t>& out) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t{cinfo.output_width} * 3;
  out.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out.size();
}

int run(bool quick) {
  const std::uint32_t width = quick ? 1600 : 4000;
  const std::uint32_t height = quick ? 1200 : 3000;
  const int runs = quick ? 2 : 5;
  auto jpeg = media::encode_jpeg(make_picture(width, height), 90);
  must(jpeg.has_value(), "encode");

  testing::TempDir dir;
  auto store = store::Store::open(dir.path() / "db");
  must(store.has_value(), "store");
  // Both sets hold an entry, as on a node that has fetched a list.
  const std::vector<wire::BlocklistEntry> rows{{std::string(64, '0'), "sha256", "x"}, {std::string(16, '0'), "phash", "x"}};
  must(static_cast<bool>((*store)->blocklist().import_remote_blocklist(rows)), "blocklist");
  ContentFilter filter;
  filter.load_blocklist(**store);

  std::vector<std::uint8_t> pixels;
  must(plain_decode(*jpeg, pixels) == std::size_t{width} * height * 3, "plain decode");
  must(static_cast<bool>(filter.check_media(*jpeg, **store, filter_context::kShareFiles)), "check");

  const double decode = best_of(runs, [&] { plain_decode(*jpeg, pixels); });
  const double library = best_of(runs, [&] { must(media::decode_image(*jpeg).has_value(), "decode"); });
  const double check = best_of(runs, [&] { (void)filter.check_media(*jpeg, **store, filter_context::kShareFiles); });
  auto decoded = media::decode_image(*jpeg);
  must(decoded.has_value(), "decode");
  const PixelView view{decoded->width, decoded->height, 3, false, decoded->pixels};
  const double hash_only = best_of(runs, [&] { (void)perceptual_hash(view); });

  fmt::print("content filter check of one {}x{} JPEG ({:.1f} MB)\n", width, height, jpeg->size() / 1e6);
  fmt::print("  libjpeg-turbo decode to RGB  {:8.1f} ms\n", decode * 1e3);
  fmt::print("  media library decode        {:8.1f} ms\n", library * 1e3);
  fmt::print("  check_media                 {:8.1f} ms\n", check * 1e3);
  fmt::print("  hash of decoded pixels      {:8.1f} ms (one thread)\n", hash_only * 1e3);
  fmt::print("  ratio check / decode        {:8.2f} (goal 1.30)\n", check / decode);
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::state

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  return quorbelle::desktop::state::run(quick);
}
