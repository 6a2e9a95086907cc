#include "core/media/jpeg_encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace quorbelle::media {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// libjpeg's memory destination: `*out` is malloc'ed by the library and freed by
// the caller, also after a failed encode. Holds no C++ object (see the decoder).
bool encode_into(const Image& image, int quality, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  const bool gray = image.format == PixelFormat::kGray8;
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // jpeg_set_quality scales the example tables: 5000 / q below 50, else 200 - 2q
  // percent, each entry (v * scale + 50) / 100 bounded to 1..255 for baseline.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = image.row_bytes();
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(image.pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<Bytes> encode_jpeg(const Image& image, std::uint8_t quality) {
  if (image.format != PixelFormat::kGray8 && image.format != PixelFormat::kRgb8) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > 65500 || image.height > 65500) return std::nullopt;
  if (image.pixels.size() != image.row_bytes() * image.height) return std::nullopt;
  const int q = std::clamp<int>(quality, 1, 100);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = encode_into(image, q, &buffer, &size);
  std::optional<Bytes> out;
  if (ok && buffer) out.emplace(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace quorbelle::media
