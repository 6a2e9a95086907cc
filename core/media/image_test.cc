// Image decoding, resizing, JPEG encoding and image thumbnails. Pictures come
// from our own encoder and from the ffmpeg tool; oversized headers are built by
// hand so that they claim a huge picture with a few bytes.
#include <cstdio>

#include <jpeglib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/image_decode.h"
#include "core/media/image_resize.h"
#include "core/media/jpeg_encode.h"
#include "core/media/testing/media_fixtures.h"
#include "core/media/thumbnails.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using namespace testing;
using namespace std::literals;

// `value` lists the bytes of one pixel and must match the format's pixel size, since it is simply
// repeated w * h times.
Image solid(std::uint32_t w, std::uint32_t h, PixelFormat format, std::initializer_list<std::uint8_t> value) {
  Image img;
  img.width = img.stored_width = w;
  img.height = img.stored_height = h;
  img.format = format;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), value);
  return img;
}

// A horizontal grey ramp, so that scaling has something to average.
Image ramp(std::uint32_t w, std::uint32_t h) {
  Image img = solid(w, h, PixelFormat::kRgb8, {0, 0, 0});
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The max keeps a picture one pixel wide from dividing by zero; its single column is then 0.
      // Otherwise the last column reaches exactly 255.
      auto v = static_cast<std::uint8_t>(x * 255 / std::max<std::uint32_t>(1, w - 1));
      std::uint8_t* px = img.pixels.data() + (std::size_t{y} * w + x) * 3;
      px[0] = px[1] = px[2] = v;
    }
  }
  return img;
}

Bytes jpeg_of(const Image& img, std::uint8_t quality = 90) { return encode_jpeg(img, quality).value(); }

// One picture written by ffmpeg from a lavfi source; empty when ffmpeg fails.
Bytes ffmpeg_picture(const std::string& source, const std::string& ext, std::vector<std::string> extra = {}) {
  quorbelle::testing::TempDir dir;
  const fs::path out = dir / ("pic." + ext);
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  // ffmpeg applies options to the next file named, so the extra ones must stand after the input
  // and before the output path.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {out.string()});
  if (run_command(argv).exit_code != 0) return {};
  auto bytes = read_file(out);
  return bytes ? std::move(*bytes) : Bytes{};
}

// A picture that does not decode gives {0, 0}, which makes a comparison with the expected size
// fail instead of reading a missing result.
std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& image) {
  auto d = decode_image(image);
  if (!d) return {0, 0};
  return {d->width, d->height};
}

// As PNG lays a chunk out, the length counts the data alone, while the CRC covers the type and the
// data.
Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes body = cat({to_bytes(type), data});
  const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  return cat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}

TEST(ImageDecode, FormatIsRecognisedFromTheBytes) {
  EXPECT_EQ(detect_image_format(Bytes{0xFF, 0xD8, 0xFF, 0xE0}), ImageFormat::kJpeg);
  EXPECT_EQ(detect_image_format(to_bytes("\x89PNG\r\n\x1a\n....")), ImageFormat::kPng);
  EXPECT_EQ(detect_image_format(to_bytes("GIF89a....")), ImageFormat::kGif);
  EXPECT_EQ(detect_image_format(to_bytes("GIF87a....")), ImageFormat::kGif);
  // The sv suffix keeps the zero bytes of the length field; as a plain C string the literal would
  // end at the first of them.
  EXPECT_EQ(detect_image_format(to_bytes("RIFF\x10\0\0\0WEBPVP8 "sv)), ImageFormat::kWebp);
  // A RIFF container that holds WAVE must not pass as WebP, and "GIF8", the part both GIF versions
  // share, is not yet a whole signature.
  for (const std::string& other : std::vector<std::string>{"BM\x36\0\0\0"s, "II*\0"s, "RIFF\0\0\0\0WAVE"s, "", "GIF8"}) {
    EXPECT_FALSE(detect_image_format(to_bytes(other))) << other;
  }
  auto bmp = decode_image(to_bytes("BM........................"));
  ASSERT_FALSE(bmp);
  EXPECT_EQ(bmp.error().message(), "not a supported image");
}

TEST(ImageDecode, HugeHeadersAreRefusedBeforeAnythingIsAllocated) {
  // Eight-bit RGB at 65535 x 65535 is about 12 GiB, far over the default bound of 512 MiB. The
  // IDAT chunk holds just a two-byte zlib header, so there are no pixels to decode.
  const Bytes png = cat({to_bytes("\x89PNG\r\n\x1a\n"),
                         png_chunk("IHDR", cat({be32(65535), be32(65535), Bytes{8, 2, 0, 0, 0}})),
                         png_chunk("IDAT", Bytes{0x78, 0x9c}), png_chunk("IEND", {})});
  // 65500 x 65500, the largest size libjpeg takes.
  const Bytes jpeg = cat({Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xDC, 0xFF, 0xDC, 0x03},
                          Bytes{1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1},
                          Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0}, Bytes{0xFF, 0xD9}});
  // The logical screen and the frame both claim 65535 x 65535, about 16 GiB as RGBA. The flag byte
  // 0x80 announces a two-colour global table, which is the six zero bytes after it.
  const Bytes gif = cat({to_bytes("GIF89a"), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0}, Bytes(6, 0),
                         Bytes{0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, Bytes{2, 2, 0x4C, 0x01, 0, 0x3B}});
  // VP8X with a 16384 x 16384 canvas (4 bytes per pixel with alpha: 1 GiB).
  const Bytes vp8x = cat({to_bytes("VP8X"), Bytes{10, 0, 0, 0}, Bytes{0x10, 0, 0, 0}, Bytes{0xFF, 0x3F, 0, 0xFF, 0x3F, 0}});
  // The RIFF size counts the "WEBP" tag and the chunk: 4 + 18 = 22, which fits in the one byte
  // written here. VP8X stores each canvas side minus one, hence 0x3FFF for 16384.
  const Bytes webp = cat({to_bytes("RIFF"), Bytes{static_cast<std::uint8_t>(4 + vp8x.size()), 0, 0, 0}, to_bytes("WEBP"), vp8x});
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, Bytes>>{{"png", png}, {"jpeg", jpeg}, {"gif", gif}, {"webp", webp}}) {
    auto got = decode_image(bytes);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().code(), ErrorCode::kResourceExhausted) << what << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), "image too large") << what;
    // The thumbnail path is held to the same bound, even though a JPEG could be decoded at a
    // reduced scale for a box of 200.
    EXPECT_FALSE(make_image_thumbnail(bytes, 200, 75)) << what;
  }
  // The bound is the caller's: a small picture over a smaller bound is refused too.
  DecodeOptions tight;
  // A 10 x 10 RGB picture takes 300 bytes.
  tight.max_alloc_bytes = 100;
  EXPECT_EQ(decode_image(jpeg_of(ramp(10, 10)), tight).error().code(), ErrorCode::kResourceExhausted);
  EXPECT_TRUE(decode_image(jpeg_of(ramp(10, 10))));
}

TEST(ImageDecode, DamagedPicturesFailCleanly) {
  const Bytes good = jpeg_of(ramp(64, 64));
  // The encoded picture must be at least as long as the largest cut, or the iterator range below
  // would run past its end.
  for (std::size_t cut : {4u, 20u, 200u}) {
    Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = decode_image(part);
    EXPECT_TRUE(!got || got->width == 64) << cut;  // libjpeg may fill a cut-off scan
  }
  // The header is valid and asks for just 48 bytes, so the memory check passes and the failure
  // comes from the absent image data.
  const Bytes png_header_only = cat({to_bytes("\x89PNG\r\n\x1a\n"), png_chunk("IHDR", cat({be32(4), be32(4), Bytes{8, 2, 0, 0, 0}}))});
  EXPECT_EQ(decode_image(png_header_only).error().message(), "invalid png");
  // Here and in the WebP case below the signature is whole, so the error names the format instead
  // of saying that the picture is not supported.
  EXPECT_EQ(decode_image(to_bytes("GIF89a\x01")).error().message(), "invalid gif");
  EXPECT_EQ(decode_image(to_bytes("RIFF\x04\0\0\0WEBPVP8 "sv)).error().message(), "invalid webp");
}

// A CMYK JPEG as Adobe's tools write it (inverted inks, Adobe marker), which
// ffmpeg cannot make.
Bytes cmyk_jpeg(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which can already report
  // errors through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output itself and the caller frees it.
  // The pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // The defaults are derived from in_color_space, so that must be set first. They also choose the
  // file's colour space, so the switch to YCCK has to come after; that choice makes libjpeg write
  // the Adobe marker.
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCCK);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes row(std::size_t{w} * 4);
  while (cinfo.next_scanline < h) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The first three channels follow different gradients, so a mix-up between them changes
      // pixels. At the 48 x 32 used below none wraps: the largest values are 235, 217 and 78.
      row[4 * x] = static_cast<std::uint8_t>(x * 5);
      row[4 * x + 1] = static_cast<std::uint8_t>(cinfo.next_scanline * 7);
      row[4 * x + 2] = static_cast<std::uint8_t>(x + cinfo.next_scanline);
      row[4 * x + 3] = 200;
    }
    JSAMPROW p = row.data();
    // This call advances next_scanline, which both ends the loop and supplies the row number used
    // in the gradients.
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(out, out + size);
  // The bytes have been copied by now; the buffer came from malloc inside libjpeg, so it goes back
  // through free.
  std::free(out);
  return bytes;
}

// Keeps every row it is given, and can refuse the picture.
class KeepRows final : public RowSink {
 public:
  explicit KeepRows(bool accept = true) : accept_(accept) {}
  // The size and format are stored even when the picture is refused. next_row needs them to size
  // its buffer, so start has to come first.
  bool start(std::uint32_t width, std::uint32_t height, PixelFormat format) override {
    ++starts;
    image.width = width;
    image.height = height;
    image.format = format;
    return accept_;
  }
  std::uint8_t* next_row() override {
    // Refilling the buffer for each row makes samples the decoder did not write show up as 0xEE
    // instead of as leftovers from the row before.
    line_.assign(image.row_bytes(), 0xEE);
    return line_.data();
  }
  // Rows are added only here, so a skipped or repeated row_done shows as a wrong pixel count.
  void row_done() override { image.pixels.insert(image.pixels.end(), line_.begin(), line_.end()); }

  Image image;
  int starts = 0;

 private:
  bool accept_;
  // The one row handed out by next_row; its pointer is good until the next call, which may
  // reallocate.
  Bytes line_;
};

// A JPEG cut short, or with an end marker in the middle of its data, decodes
// with the missing part filled in grey; asked to be strict, the decoder refuses
// it, at full size, at a DCT scale and row by row. Intact pictures decode
// strictly as they do otherwise.
TEST(ImageDecode, StrictDecodingRefusesJpegsWithMissingData) {
  const Bytes good = grey_jpeg(320, 240);
  std::size_t scan = 0;
  for (std::size_t i = 0; i + 1 < good.size(); ++i) {
    // Entropy-coded data follows a literal 0xFF with a zero byte, so this pair cannot turn up
    // inside the scan. The last match is kept.
    if (good[i] == 0xFF && good[i + 1] == 0xDA) scan = i;
  }
  ASSERT_GT(scan, 0u);
  // Cuts halfway between the scan marker and the end, so the headers stay complete and only
  // picture data is lost.
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(scan + (good.size() - scan) / 2));
  Bytes marked = good;
  // Unlike the cut, this keeps the file's length: the decoder meets a proper end marker too early
  // instead of running out of input.
  marked[scan + (good.size() - scan) / 2] = 0xFF;
  marked[scan + (good.size() - scan) / 2 + 1] = 0xD9;
  DecodeOptions strict;
  strict.strict = true;
  DecodeOptions strict_scaled = strict;
  // 320 x 240 fitted into 40 is 40 x 30, which is exactly 1/8, so these options take the
  // DCT-scaled path.
  strict_scaled.fit_box = 40;
  for (const Bytes* damaged : {&cut, &marked}) {
    EXPECT_TRUE(decode_image(*damaged));
    for (const DecodeOptions& options : {strict, strict_scaled}) {
      auto refused = decode_image(*damaged, options);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidData);
      EXPECT_EQ(refused.error().message(), "invalid jpeg");
    }
  }
  for (const DecodeOptions& options : {strict, strict_scaled}) {
    auto decoded = decode_image(good, options);
    ASSERT_TRUE(decoded);
    // Holds for the scaled decode too, because the stored size is the file's own and not that of
    // the result.
    EXPECT_EQ(decoded->stored_width, 320u);
  }
}

TEST(ImageDecode, RowsComeAsTheWholePictureHasThem) {
  // Neither 301 nor 77 is a multiple of 8, so the last JPEG blocks are partly padding that must
  // not reach the rows.
  std::vector<std::pair<std::string, Bytes>> pictures = {{"rgb jpeg", jpeg_of(ramp(301, 77))},
                                                         {"grey jpeg", jpeg_of(solid(40, 30, PixelFormat::kGray8, {90}))}};
  pictures.emplace_back("cmyk jpeg", cmyk_jpeg(48, 32));
  if (have_tool("ffmpeg")) {
    pictures.emplace_back("rgba png", ffmpeg_picture("testsrc2=s=48x32,format=rgba", "png", {"-frames:v", "1"}));
    // Two bytes per sample: a row here is 48 x 3 x 2 = 288 bytes, which a sink counting only
    // channels would get wrong.
    pictures.emplace_back("rgb48 png", ffmpeg_picture("testsrc2=s=48x32", "png", {"-frames:v", "1", "-pix_fmt", "rgb48be"}));
  }
  for (const auto& [what, bytes] : pictures) {
    ASSERT_FALSE(bytes.empty()) << what;
    auto whole = decode_image(bytes);
    ASSERT_TRUE(whole) << what;
    KeepRows sink;
    ASSERT_TRUE(decode_image_rows(bytes, sink)) << what;
    EXPECT_EQ(sink.starts, 1) << what;
    EXPECT_EQ(sink.image.width, whole->width) << what;
    EXPECT_EQ(sink.image.height, whole->height) << what;
    EXPECT_EQ(sink.image.format, whole->format) << what;
    EXPECT_EQ(sink.image.pixels, whole->pixels) << what;
  }
}

TEST(ImageDecode, RowDecodingKeepsTheBoundAndTheSinksRefusal) {
  const Bytes jpeg = jpeg_of(ramp(64, 48));
  DecodeOptions tight;
  // The full picture takes 64 x 48 x 3 = 9216 bytes, so this bound is a single byte too small.
  tight.max_alloc_bytes = 64 * 48 * 3 - 1;
  KeepRows bounded;
  auto over = decode_image_rows(jpeg, bounded, tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "image too large");
  EXPECT_EQ(bounded.starts, 0);  // refused from the header, before any row

  std::vector<Bytes> refusable = {jpeg};
  // PNG is decoded whole before its rows are handed over, while JPEG is streamed, so the refusal
  // is checked on both paths.
  if (have_tool("ffmpeg")) refusable.push_back(ffmpeg_picture("color=c=gray:s=16x8", "png", {"-frames:v", "1"}));
  for (const Bytes& bytes : refusable) {
    KeepRows refusing(false);
    auto refused = decode_image_rows(bytes, refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::kCancelled);
    EXPECT_TRUE(refusing.image.pixels.empty());
  }
  // Twenty bytes end before any scan data, so there is no picture to fill in with grey and
  // decoding fails even without strict.
  KeepRows cut;
  EXPECT_FALSE(decode_image_rows(Bytes(jpeg.begin(), jpeg.begin() + 20), cut));
  KeepRows foreign;
  EXPECT_EQ(decode_image_rows(to_bytes("BM"), foreign).error().message(), "not a supported image");
}

TEST(ImageDecode, JpegDecodesAtAScaleThatStillCoversTheBox) {
  const Bytes jpeg = jpeg_of(ramp(4000, 3000), 80);
  auto full = decode_image(jpeg);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 4000u);
  DecodeOptions scaled;
  // A box leaves the result larger than the fitted size: the decoder picks a scale that covers it,
  // and the exact size is left to resize_area.
  scaled.fit_box = 200;  // 200 x 150 wanted: 1/8 gives 500 x 375
  auto small = decode_image(jpeg, scaled);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 500u);
  EXPECT_EQ(small->height, 375u);
  EXPECT_EQ(small->stored_width, 4000u);
  EXPECT_EQ(small->stored_height, 3000u);
  scaled.fit_box = 3000;  // needs 3000 x 2250: 6/8
  // At 5/8 the width would be 2500, too narrow for the box, whereas 6/8 meets it exactly.
  EXPECT_EQ(decode_image(jpeg, scaled)->width, 3000u);
}

TEST(ImageDecode, PixelLayoutsAndTheirConversion) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    std::string source;
    std::string ext;
    std::vector<std::string> extra;
    PixelFormat stored;
    PixelFormat converted;
  };
  // The palette case expects RGB because palettes are expanded. The GIF source lasts 0.3 s at 10
  // frames a second, so the file is an animation of which just the first frame is decoded.
  const std::vector<Case> cases = {
      {"color=c=gray:s=16x8", "png", {"-frames:v", "1", "-pix_fmt", "gray"}, PixelFormat::kGray8, PixelFormat::kGray8},
      {"color=c=gray:s=16x8", "png", {"-frames:v", "1", "-pix_fmt", "ya8"}, PixelFormat::kGrayAlpha8, PixelFormat::kGray8},
      {"color=c=gray:s=16x8", "png", {"-frames:v", "1", "-pix_fmt", "gray16be"}, PixelFormat::kGray16, PixelFormat::kGray8},
      {"color=c=gray:s=16x8", "png", {"-frames:v", "1", "-pix_fmt", "rgb48be"}, PixelFormat::kRgb16, PixelFormat::kRgb8},
      {"color=c=gray:s=16x8", "png", {"-frames:v", "1", "-pix_fmt", "pal8"}, PixelFormat::kRgb8, PixelFormat::kRgb8},
      {"color=c=red@0.0:s=16x8,format=rgba", "png", {"-frames:v", "1"}, PixelFormat::kRgba8, PixelFormat::kRgb8},
      {"color=c=gray:s=16x8", "webp", {"-frames:v", "1", "-c:v", "libwebp"}, PixelFormat::kRgb8, PixelFormat::kRgb8},
      {"color=c=gray:s=16x8", "jpg", {"-frames:v", "1"}, PixelFormat::kRgb8, PixelFormat::kRgb8},
      {"testsrc2=s=16x8:d=0.3:r=10", "gif", {}, PixelFormat::kRgba8, PixelFormat::kRgb8},
  };
  for (const auto& c : cases) {
    const Bytes bytes = ffmpeg_picture(c.source, c.ext, c.extra);
    ASSERT_FALSE(bytes.empty()) << c.source << " " << c.ext;
    auto decoded = decode_image(bytes);
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(decoded) << c.ext << ": " << decoded.error().message();
    // The fourth extra argument is the pixel format or codec name; cases with shorter lists print
    // nothing there.
    EXPECT_EQ(decoded->format, c.stored) << c.ext << " " << (c.extra.size() > 3 ? c.extra[3] : "");
    EXPECT_EQ(decoded->width, 16u);
    EXPECT_EQ(decoded->height, 8u);
    // Checks that rows carry no padding, with the sample width counted: the 16-bit RGB case must
    // give 16 x 3 x 2 x 8 = 768 bytes.
    EXPECT_EQ(decoded->pixels.size(), decoded->row_bytes() * 8);
    Image plain = to_gray_or_rgb8(*decoded);
    EXPECT_EQ(plain.format, c.converted) << c.ext;
    if (c.source.starts_with("color=c=gray")) {
      // A mid grey however ffmpeg converted or dithered it.
      double sum = 0;
      for (std::uint8_t v : plain.pixels) sum += v;
      EXPECT_NEAR(sum / static_cast<double>(plain.pixels.size()), 128, 24) << c.ext;
    }
    if (c.source.starts_with("color=c=red@0.0")) {
      // Alpha dropped without blending: the colour under the transparency shows.
      EXPECT_EQ(plain.pixels[0], 255);
      EXPECT_EQ(plain.pixels[1], 0);
    }
  }
}

TEST(ImageResize, FitInBox) {
  struct Case {
    std::uint32_t w, h, box, ow, oh;
  };
  // The small cases exercise rounding: 1 x 1000 in 200 gives a width of 0.2, raised to 1; 3 x 2 in
  // 1 rounds 0.67 up to 1; 5 x 2 in 3 rounds 1.2 down to 1.
  for (const auto& c : std::vector<Case>{{4000, 3000, 200, 200, 150}, {4000, 3000, 500, 500, 375}, {100, 50, 400, 400, 200},
                                         {1, 1000, 200, 1, 200}, {3000, 4000, 200, 150, 200}, {200, 200, 200, 200, 200},
                                         {3, 2, 1, 1, 1}, {5, 2, 3, 3, 1}}) {
    EXPECT_EQ(fit_in_box(c.w, c.h, c.box), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h << " in " << c.box;
  }
}

TEST(ImageResize, AreaAveragingAndLinearEnlarging) {
  // Shrinking averages what each output pixel covers.
  Image two = solid(2, 1, PixelFormat::kGray8, {0});
  two.pixels = {0, 200};
  EXPECT_EQ(resize_area(two, 1, 1).pixels, Bytes{100});
  Image four = solid(4, 1, PixelFormat::kGray8, {0});
  four.pixels = {0, 100, 200, 40};
  EXPECT_EQ(resize_area(four, 2, 1).pixels, (Bytes{50, 120}));
  // The first output is 0.75 x 0 + 0.25 x 100 = 25, the middle one half of 100 and half of 200,
  // the last 0.25 x 200 + 0.75 x 40 = 80.
  EXPECT_EQ(resize_area(four, 3, 1).pixels, (Bytes{25, 150, 80}));  // each covers 4/3 source pixels
  // Enlarging interpolates between neighbours; the ends hold their value.
  EXPECT_EQ(resize_area(two, 4, 1).pixels, (Bytes{0, 50, 150, 200}));
  // A flat colour stays flat through any size change.
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 3}, {40, 90}, {1, 1}}) {
    // The targets shrink both sides, enlarge both sides and average all 221 pixels into one. The
    // colour survives only if the weights of every tap add up to 1.
    Image out = resize_area(solid(13, 17, PixelFormat::kRgb8, {10, 120, 250}), w, h);
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(Bytes(out.pixels.begin() + i, out.pixels.begin() + i + 3), (Bytes{10, 120, 250}));
    }
  }
}

TEST(JpegEncode, QualityIsBoundedAndGreyStaysOneChannel) {
  const Image pic = ramp(64, 32);
  // Out-of-range qualities are clamped to 1 and 100 and not refused. The comparisons of 20 with 90
  // below show that the quality does change the output.
  EXPECT_EQ(encode_jpeg(pic, 0), encode_jpeg(pic, 1));
  EXPECT_EQ(encode_jpeg(pic, 200), encode_jpeg(pic, 100));
  EXPECT_NE(encode_jpeg(pic, 20), encode_jpeg(pic, 90));
  EXPECT_LT(encode_jpeg(pic, 20)->size(), encode_jpeg(pic, 90)->size());
  auto grey = encode_jpeg(solid(8, 8, PixelFormat::kGray8, {77}), 75);
  ASSERT_TRUE(grey);
  auto back = decode_image(*grey);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, PixelFormat::kGray8);
  for (std::uint8_t v : back->pixels) EXPECT_NEAR(v, 77, 1);
  // The encoder takes only 8-bit grey or RGB, so RGBA must go through to_gray_or_rgb8 first; a
  // picture without pixels is refused as well.
  EXPECT_FALSE(encode_jpeg(solid(2, 2, PixelFormat::kRgba8, {1, 2, 3, 4}), 75));
  EXPECT_FALSE(encode_jpeg(Image{}, 75));
}

TEST(ImageThumbnail, SizesAndFormats) {
  struct Case {
    const char* what;
    Bytes image;
    std::uint32_t box;
    std::uint32_t w, h;
  };
  // At box 500 the 1/8 JPEG decode already has the wanted 500 x 375, while box 200 still needs a
  // resize after it. The 1 x 1000 picture checks that a side never shrinks to 0.
  std::vector<Case> cases = {
      {"4000x3000 jpeg", jpeg_of(ramp(4000, 3000), 80), 200, 200, 150},
      {"4000x3000 jpeg, large", jpeg_of(ramp(4000, 3000), 80), 500, 500, 375},
      {"1x1000 jpeg", jpeg_of(ramp(1, 1000)), 200, 1, 200},
  };
  if (have_tool("ffmpeg")) {
    cases.push_back({"100x50 png enlarged", ffmpeg_picture("color=c=blue:s=100x50", "png", {"-frames:v", "1"}), 400, 400, 200});
    cases.push_back({"gif first frame", ffmpeg_picture("testsrc2=s=64x48:d=0.3:r=10", "gif"), 200, 200, 150});
    cases.push_back({"webp", ffmpeg_picture("testsrc2=s=64x48", "webp", {"-frames:v", "1", "-c:v", "libwebp"}), 32, 32, 24});
  }
  for (const auto& c : cases) {
    auto thumb = make_image_thumbnail(c.image, c.box, 75);
    ASSERT_TRUE(thumb) << c.what;
    // The thumbnail is a JPEG whatever the input was, including PNG, GIF and WebP.
    EXPECT_EQ(detect_image_format(*thumb), ImageFormat::kJpeg);
    EXPECT_EQ(size_of(*thumb), std::make_pair(c.w, c.h)) << c.what;
  }
}

TEST(ImageThumbnail, GreyStaysGreyAndOtherFilesGiveNothing) {
  auto thumb = make_image_thumbnail(jpeg_of(solid(300, 300, PixelFormat::kGray8, {128})), 200, 75);
  ASSERT_TRUE(thumb);
  auto back = decode_image(*thumb);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, PixelFormat::kGray8);
  // The grey has been through lossy encoding twice by now, hence a small tolerance.
  for (std::uint8_t v : back->pixels) EXPECT_NEAR(v, 128, 2);
  if (have_tool("ffmpeg")) {
    const Bytes bmp = ffmpeg_picture("color=c=gray:s=16x16", "bmp", {"-frames:v", "1"});
    // Without this check a failed ffmpeg run would pass unnoticed, because empty input gives no
    // thumbnail either.
    ASSERT_FALSE(bmp.empty());
    EXPECT_FALSE(make_image_thumbnail(bmp, 200, 75));
    const Bytes tiff = ffmpeg_picture("color=c=gray:s=16x16", "tiff", {"-frames:v", "1"});
    ASSERT_FALSE(tiff.empty());
    EXPECT_FALSE(make_image_thumbnail(tiff, 200, 75));
  }
  EXPECT_FALSE(make_image_thumbnail(to_bytes("%PDF-1.4 not a picture"), 200, 75));
  EXPECT_FALSE(make_image_thumbnail({}, 200, 75));
}

}  // namespace
}  // namespace quorbelle::media
