/*
 * Decodes JPEG, PNG, GIF and WebP pictures held in memory, picking the codec by the leading bytes.
 * decode_image hands a Target with the caller's byte limit to one decoder, which sizes the picture
 * through it before decoding pixels; afterwards the Target's flags tell a picture that is too
 * large from a broken one. decode_image_rows delivers rows from top to bottom to a RowSink: start
 * first, then next_row and row_done for every row. JPEG rows go there as they are decoded, while
 * the other formats are decoded whole and then copied out. to_gray_or_rgb8 reduces a decoded
 * picture to 8 bits without alpha.
 */
#include "core/media/image_decode.h"

#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "core/media/image_resize.h"

namespace quorbelle::media {
namespace {

// libjpeg and libpng report fatal errors by longjmp. The functions that set the
// jump point below hold no C++ object of their own: everything they fill lives in
// a Target owned by the caller and changes only through its methods, so a jump
// skips no destructor and leaves nothing half-updated in a register.
struct Target {
  Image image;
  // The most bytes the pixels of one picture may take.
  std::uint64_t limit = 0;
  // Set by fits alone, and just for pictures with real dimensions; the callers turn it into the
  // resource error instead of the invalid data one.
  bool too_large = false;
  bool refused = false;  // a row sink declined the picture

  // Sizes the picture once its header is read; false when over the bound.
  bool allocate(std::uint32_t w, std::uint32_t h, PixelFormat format) {
    // The bound is checked before anything is changed, so a refused picture costs no memory.
    if (!fits(w, h, channel_count(format) * bytes_per_sample(format))) return false;
    image.width = w;
    image.height = h;
    image.format = format;
    // Zeroed pixels matter to decode_gif, which writes only what the frame covers and leaves the
    // rest transparent black.
    image.pixels.assign(image.row_bytes() * h, 0);
    // Right for a picture decoded at full size; decode_jpeg overwrites both when it has decoded at
    // a smaller scale.
    image.stored_width = w;
    image.stored_height = h;
    return true;
  }
  // Divides instead of multiplying, so nothing overflows, and the tests for zero come first to
  // guard the divisor. With a limit of 100 and 3 bytes per pixel, a width of 5 makes rows of 15
  // bytes and allows a height up to 6. An empty picture is refused too, but not as too large.
  bool fits(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
    // w and h are below 2^32 each, so the product of three stays within u128 only
    // if checked in steps.
    const bool ok = w != 0 && h != 0 && w <= limit / bytes_per_pixel && h <= limit / (w * bytes_per_pixel);
    if (!ok && w != 0 && h != 0) too_large = true;
    return ok;
  }
  // Valid after allocate and for y below the height. The pointer stays good because the pixels are
  // not resized during decoding.
  std::uint8_t* row(std::uint32_t y) { return image.pixels.data() + image.row_bytes() * y; }
};

Error too_large() { return Error(ErrorCode::kResourceExhausted, "image too large"); }

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg keeps a pointer to it, and the handlers cast that pointer
  // back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool damaged = false;  // a warning that data was missing or garbled
};

// libjpeg requires that its error exit does not return; the jump lands at the setjmp in
// decode_jpeg.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}
// Counts warnings as libjpeg's own handler does and notes those that mean the
// picture is partly made up: the file ended early, a marker cut the data short,
// or the data did not decode.
void jpeg_note(j_common_ptr cinfo, int level) {
  // Warnings come with level -1; levels from 0 up are trace messages.
  if (level >= 0) return;
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  const int code = err->mgr.msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC ||
      code == JWRN_NOT_SEQUENTIAL) {
    err->damaged = true;
  }
  ++err->mgr.num_warnings;
}

// 1 to 8 eighths: the smallest DCT scale whose result still covers the picture
// fitted into the box.
unsigned jpeg_scale(std::uint32_t w, std::uint32_t h, const DecodeOptions& options) {
  // A box of 0 asks for the full size, which is eight eighths.
  if (options.fit_box == 0) return 8;
  const auto [want_w, want_h] = fit_in_box(w, h, options.fit_box);
  for (unsigned num = 1; num < 8; ++num) {
    // Rounds up, as libjpeg does for its scaled output, in 64 bits so that the product cannot
    // overflow. For a picture of 4000 by 3000 wanted at 1000 by 750, one eighth gives 500 by 375,
    // too small, and two eighths give exactly the wanted size, so the result is 2.
    const std::uint64_t sw = (std::uint64_t{w} * num + 7) / 8;
    const std::uint64_t sh = (std::uint64_t{h} * num + 7) / 8;
    if (sw >= want_w && sh >= want_h) return num;
  }
  return 8;
}

// Once all four values are in the inverted form, 255 means no ink, and a colour is its own value
// dimmed by that of black. Adding 127 rounds to the nearest: 255 with a black value of 128 gives
// 32767 / 255 = 128.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Adobe files store the inks inverted: each value is already 255 - ink.
    rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// With a sink, rows go into the sink's buffers instead of the target's picture,
// which is then never allocated.
bool decode_jpeg(ByteView bytes, const DecodeOptions& options, Target& target, Bytes& cmyk_row,
                 RowSink* sink = nullptr) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // The handlers are in place before the decompressor is created, because creating it can already
  // report an error.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  err.mgr.emit_message = jpeg_note;
  // A fatal error in one of the libjpeg calls below comes back here with a nonzero value. The
  // decompressor owns memory of its own, so each way out of this function has to destroy it.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Gives libjpeg the same limit for its working memory. Where long has 32 bits, a larger limit is
  // clamped and not wrapped.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(options.max_alloc_bytes, LONG_MAX));
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg turns YCCK into CMYK but does not go from there to RGB, so both kinds take the detour
  // through cmyk_to_rgb.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool gray = cinfo.num_components == 1;
  // The full-size picture decides, whatever scale it is decoded at.
  if (!target.fits(cinfo.image_width, cinfo.image_height, gray ? 1 : 3)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A sink gets the full-size picture whatever fit_box says. Scale and output colour space must be
  // set between reading the header, which fills in defaults, and starting the decompressor, which
  // fixes the output size used below.
  cinfo.scale_num = sink ? 8 : jpeg_scale(cinfo.image_width, cinfo.image_height, options);
  cinfo.scale_denom = 8;
  cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const PixelFormat layout = gray ? PixelFormat::kGray8 : PixelFormat::kRgb8;
  if (sink) {
    if (!sink->start(cinfo.output_width, cinfo.output_height, layout)) {
      // Lets decode_image_rows report a refusal by the sink as cancelled and not as a broken file.
      target.refused = true;
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
  } else if (!target.allocate(cinfo.output_width, cinfo.output_height, layout)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The size in the file, which differs from the picture's own when a smaller scale was chosen.
  target.image.stored_width = cinfo.image_width;
  target.image.stored_height = cinfo.image_height;
  // A CMYK row needs 4 bytes per pixel where the destination has 3, so it is read into a buffer of
  // its own. The caller owns that buffer, since a jump would skip its destructor here.
  if (cmyk) cmyk_row.resize(std::size_t{cinfo.output_width} * 4);
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    // Taken before the read, because jpeg_read_scanlines moves output_scanline on.
    const std::uint32_t y = cinfo.output_scanline;
    std::uint8_t* dest = sink ? sink->next_row() : target.row(y);
    JSAMPROW row = cmyk ? cmyk_row.data() : dest;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk) cmyk_to_rgb(cmyk_row.data(), dest, cinfo.output_width, inverted);
    if (sink) sink->row_done();
  }

  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // libjpeg fills in what a damaged file lacks and carries on, so such a picture counts as a
  // success unless the caller asked for strict decoding. With a sink, the rows have been handed
  // over by the time this is known.
  return !(options.strict && err.damaged);
}

// ---- PNG ----

struct PngInput {
  ByteView bytes;
  // Stays at or below the size of the input, which keeps the subtraction in png_read_mem from
  // wrapping.
  std::size_t at = 0;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // libpng wants exactly n bytes or an error. png_error does not return, so a short input never
  // reaches the copy.
  if (n > in->bytes.size() - in->at) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// libpng's error callback must not return; it jumps back to the decoder.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// Palette pictures do not arrive here as such, because decode_png has already renamed them to the
// colour type they expand to; the default is plain RGB.
PixelFormat png_layout(int color_type, int bit_depth) {
  const bool wide = bit_depth == 16;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return wide ? PixelFormat::kGray16 : PixelFormat::kGray8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return wide ? PixelFormat::kGrayAlpha16 : PixelFormat::kGrayAlpha8;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return wide ? PixelFormat::kRgba16 : PixelFormat::kRgba8;
    default:
      return wide ? PixelFormat::kRgb16 : PixelFormat::kRgb8;
  }
}

// The row pointers belong to the caller for the same reason as the CMYK row: a jump out of libpng
// would skip the vector's destructor.
bool decode_png(ByteView bytes, Target& target, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // libpng keeps the address of this struct and reads through it until the read struct is
  // destroyed.
  PngInput input{bytes, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &input, png_read_mem);
  // Text and profile chunks are inflated by libpng itself; keep each small.
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  const std::uint32_t w = png_get_image_width(png, info);
  const std::uint32_t h = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  // From here on `color` follows what the transformations will produce, not what the file holds. A
  // 4-bit palette with a tRNS chunk ends as 8-bit RGBA, and 16-bit gray with one as 16-bit gray
  // and alpha.
  int color = png_get_color_type(png, info);
  const bool key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    color = key ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  } else if (key) {
    color = color == PNG_COLOR_TYPE_GRAY ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
  }
  if (key) png_set_tRNS_to_alpha(png);
  if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  const PixelFormat layout = png_layout(color, depth == 16 ? 16 : 8);
  // PNG stores 16-bit samples with the high byte first.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);  // to host order
  // All transformations have to be requested before png_read_update_info, which works out the
  // final row size from them.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row size libpng computed must equal the one of the chosen layout. If the two disagreed,
  // libpng would write rows of another length than the picture has room for.
  if (!target.allocate(w, h, layout) || png_get_rowbytes(png, info) != target.image.row_bytes()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  rows.resize(h);
  // An interlaced picture is built up in several passes over the same rows, so libpng gets
  // pointers to all rows at once.
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = target.row(y);
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- GIF ----

struct GifInput {
  ByteView bytes;
  std::size_t at = 0;
};

int gif_read_mem(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  // At the end of the input this hands over fewer bytes than asked, down to none, and leaves it to
  // giflib to treat the short count as a read error.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

// The first frame drawn on the logical screen; what it does not cover stays
// transparent black, as do its transparent pixels.
bool decode_gif(ByteView bytes, Target& target) {
  GifInput input{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, gif_read_mem, &error);
  if (!gif) return false;
  // giflib reports errors by return value and not by a jump, so objects with destructors work
  // here, and this one closes the file on every return.
  struct Closer {
    GifFileType* gif;
    ~Closer() { DGifCloseFile(gif, nullptr); }
  } closer{gif};

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return false;
    // The file ended before any image, so there is no picture to return.
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
      // The first byte of a sub-block is its length and the data follows it; a graphics control
      // block needs 4 bytes. It stands before the image it applies to, and a later block replaces
      // the value of an earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read to the end, or the next record type would be
      // taken from the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
    const GifImageDesc& desc = gif->Image;
    // The frame's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Width <= 0 || desc.Height <= 0) return false;
    std::uint32_t cw = static_cast<std::uint32_t>(gif->SWidth);
    std::uint32_t ch = static_cast<std::uint32_t>(gif->SHeight);
    // Without a usable screen size the frame's own size serves as the canvas.
    if (cw == 0 || ch == 0) {
      cw = static_cast<std::uint32_t>(desc.Width);
      ch = static_cast<std::uint32_t>(desc.Height);
    }
    // The frame is checked apart from the screen because it may be larger, and the line buffer
    // below is sized by the frame's width.
    if (!target.fits(static_cast<std::uint32_t>(desc.Width), static_cast<std::uint32_t>(desc.Height), 4) ||
        !target.allocate(cw, ch, PixelFormat::kRgba8)) {
      return false;
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Draws one line of the frame at its place on the screen. Parts outside the screen are
    // clipped, and the transparent index as well as an index beyond the colour table leave the
    // pixel as it was.
    auto put_line = [&](int y) {
      const int cy = desc.Top + y;
      if (cy < 0 || static_cast<std::uint32_t>(cy) >= ch) return;
      std::uint8_t* out = target.row(static_cast<std::uint32_t>(cy));
      for (int x = 0; x < desc.Width; ++x) {
        const int cx = desc.Left + x;
        const int index = line[static_cast<std::size_t>(x)];
        if (cx < 0 || static_cast<std::uint32_t>(cx) >= cw || index == transparent || index >= map->ColorCount) {
          continue;
        }
        const GifColorType& c = map->Colors[index];
        std::uint8_t* px = out + 4 * static_cast<std::size_t>(cx);
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }
    };
    if (desc.Interlace) {
      // Interlaced lines arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
          put_line(y);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
        put_line(y);
      }
    }
    // Returns after the first image, so later frames are not read.
    return true;
  }
}

// ---- WebP ----

bool decode_webp(ByteView bytes, Target& target) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return false;
  // The one-call decoders used below handle still pictures, not animations.
  if (features.has_animation) return false;
  const PixelFormat layout = features.has_alpha ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
  if (!target.allocate(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                       layout)) {
    return false;
  }
  const auto stride = static_cast<int>(target.image.row_bytes());
  std::uint8_t* out = target.image.pixels.data();
  const std::size_t size = target.image.pixels.size();
  // libwebp writes straight into the picture and gets its size and stride to check against. The
  // layout chosen above must match the call, 4 bytes per pixel with alpha and 3 without.
  const std::uint8_t* done = features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out, size, stride)
                                                : WebPDecodeRGBInto(bytes.data(), bytes.size(), out, size, stride);
  return done != nullptr;
}

// Scales 16 bits to 8 with rounding. 65535 is 257 * 255, so it becomes 255; 128 gives 0 and 129
// gives 1. The copy avoids an unaligned read, and the sample must be in host byte order, as
// decode_png leaves it.
std::uint8_t to8(const std::uint8_t* sample) {
  std::uint16_t v;
  std::memcpy(&v, sample, 2);
  return static_cast<std::uint8_t>((v + 128u) / 257u);
}

}  // namespace

std::size_t channel_count(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray8:
    case PixelFormat::kGray16:
      return 1;
    case PixelFormat::kGrayAlpha8:
    case PixelFormat::kGrayAlpha16:
      return 2;
    case PixelFormat::kRgb8:
    case PixelFormat::kRgb16:
      return 3;
    case PixelFormat::kRgba8:
    case PixelFormat::kRgba16:
      return 4;
  }
  return 3;
}

std::size_t bytes_per_sample(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray16:
    case PixelFormat::kGrayAlpha16:
    case PixelFormat::kRgb16:
    case PixelFormat::kRgba16:
      return 2;
    default:
      return 1;
  }
}

std::optional<ImageFormat> detect_image_format(ByteView b) {
  // The length is checked first, so an input shorter than the signature, even an empty one, just
  // does not match.
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::kGif;
  // RIFF is a container for other kinds of data as well, so the form type at byte 8 has to match
  // too.
  if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::kWebp;
  return std::nullopt;
}

Result<Image> decode_image(ByteView bytes, const DecodeOptions& options) {
  auto format = detect_image_format(bytes);
  if (!format) return invalid_data("not a supported image");
  Target target;
  target.limit = options.max_alloc_bytes;
  bool ok = false;
  const char* failure = "";
  switch (*format) {
    case ImageFormat::kJpeg: {
      // Lives here, outside the function that sets the jump point, so that it is freed after a
      // jump as well.
      Bytes cmyk_row;
      ok = decode_jpeg(bytes, options, target, cmyk_row);
      failure = "invalid jpeg";
      break;
    }
    case ImageFormat::kPng: {
      std::vector<png_bytep> rows;
      ok = decode_png(bytes, target, rows);
      failure = "invalid png";
      break;
    }
    case ImageFormat::kGif:
      ok = decode_gif(bytes, target);
      failure = "invalid gif";
      break;
    case ImageFormat::kWebp:
      ok = decode_webp(bytes, target);
      failure = "invalid webp";
      break;
  }
  // The size flag is looked at first, since a picture over the limit also comes back as a plain
  // failure from its decoder.
  if (!ok) return target.too_large ? too_large() : invalid_data(failure);
  return std::move(target.image);
}

Status decode_image_rows(ByteView bytes, RowSink& sink, const DecodeOptions& options) {
  auto format = detect_image_format(bytes);
  if (!format) return invalid_data("not a supported image");
  if (*format == ImageFormat::kJpeg) {
    Target target;
    target.limit = options.max_alloc_bytes;
    Bytes row;
    // On an error in mid-picture the sink has already received some rows, so it must not take them
    // as final until this function reports success.
    if (decode_jpeg(bytes, options, target, row, &sink)) return {};
    if (target.refused) return Error(ErrorCode::kCancelled, "image refused");
    return target.too_large ? Status(too_large()) : Status(invalid_data("invalid jpeg"));
  }
  DecodeOptions full = options;
  full.fit_box = 0;
  auto image = decode_image(bytes, full);
  if (!image) return image.error();
  // In this branch the sink can be offered 16-bit and alpha layouts too, while a JPEG comes as
  // 8-bit gray or RGB.
  if (!sink.start(image->width, image->height, image->format)) return Error(ErrorCode::kCancelled, "image refused");
  const std::size_t row_bytes = image->row_bytes();
  for (std::uint32_t y = 0; y < image->height; ++y) {
    std::memcpy(sink.next_row(), image->pixels.data() + row_bytes * y, row_bytes);
    sink.row_done();
  }
  return {};
}

Image to_gray_or_rgb8(const Image& image) {
  const bool gray = image.format == PixelFormat::kGray8 || image.format == PixelFormat::kGrayAlpha8 ||
                    image.format == PixelFormat::kGray16 || image.format == PixelFormat::kGrayAlpha16;
  // These two already have the wanted form and are returned as a copy.
  if (image.format == PixelFormat::kGray8 || image.format == PixelFormat::kRgb8) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.stored_width = image.stored_width;
  out.stored_height = image.stored_height;
  out.format = gray ? PixelFormat::kGray8 : PixelFormat::kRgb8;
  const std::size_t in_channels = channel_count(image.format);
  const std::size_t sample = bytes_per_sample(image.format);
  const std::size_t out_channels = gray ? 1 : 3;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  out.pixels.resize(pixels * out_channels);
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* px = in + p * in_channels * sample;
    for (std::size_t c = 0; c < out_channels; ++c) {
      // Alpha is the last channel, so stopping at out_channels drops it. Nothing is blended: a
      // transparent GIF pixel, stored as zeros, turns black. For 16-bit gray with alpha a pixel is
      // 4 bytes, of which the first two are used.
      dst[p * out_channels + c] = sample == 2 ? to8(px + 2 * c) : px[c];
    }
  }
  return out;
}

}  // namespace quorbelle::media
