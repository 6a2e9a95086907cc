#pragma once
// Still-image decoding for thumbnails and the content filter: JPEG, PNG, GIF (the
// first frame) and WebP, recognised from the bytes alone; nothing else is decoded.
//
// The memory a picture needs is checked from its header before anything is
// allocated for it: a picture whose full-size pixels would take more than
// `max_alloc_bytes` is refused, however it is decoded. The libraries' own working
// memory is held to the same bound where they allow it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::media {

enum class ImageFormat { kJpeg, kPng, kGif, kWebp };

// Channel layouts as the file stores them; 16-bit samples are host-order u16.
enum class PixelFormat { kGray8, kGrayAlpha8, kRgb8, kRgba8, kGray16, kGrayAlpha16, kRgb16, kRgba16 };

std::size_t channel_count(PixelFormat format);
std::size_t bytes_per_sample(PixelFormat format);  // 1 or 2

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::kRgb8;
  Bytes pixels;  // rows top to bottom, no padding
  // The size the file states; larger than width x height after a scaled decode.
  std::uint32_t stored_width = 0;
  std::uint32_t stored_height = 0;

  std::size_t row_bytes() const { return std::size_t{width} * channel_count(format) * bytes_per_sample(format); }
};

struct DecodeOptions {
  std::uint64_t max_alloc_bytes = 512ull << 20;
  // With a box, a JPEG may decode at 1/8 to 8/8 of its size (DCT scaling, far
  // faster) as long as the result still covers the picture fitted into a square
  // of that side (see fit_in_box); 0 asks for the full size.
  std::uint32_t fit_box = 0;
  // Refuses ("invalid jpeg") a JPEG that libjpeg could only decode by guessing:
  // data cut short or garbled, which it otherwise fills in grey with a warning.
  // The other formats' libraries refuse such files on their own.
  bool strict = false;
};

// The format named by the bytes' signature, if it is one that is decoded.
std::optional<ImageFormat> detect_image_format(ByteView bytes);

// The picture in the layout the file stores: JPEG gives grey or RGB (CMYK is
// converted), PNG any of the layouts (palettes and transparency keys expanded to
// RGB/RGBA), GIF RGBA on its logical screen, WebP RGB or RGBA.
// kInvalidData ("not a supported image", "invalid <format>"), or
// kResourceExhausted ("image too large") when over the memory bound.
Result<Image> decode_image(ByteView bytes, const DecodeOptions& options = {});

// Receives a picture's rows from decode_image_rows, top to bottom, each written
// straight into a buffer the sink gives out.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The picture's size and layout, once, before any row; false stops the decode
  // (decode_image_rows then fails with kCancelled, "image refused").
  virtual bool start(std::uint32_t width, std::uint32_t height, PixelFormat format) = 0;
  // Room for the next row: width x channels samples, laid out as decode_image
  // lays them out. It is filled, then handed back with row_done.
  virtual std::uint8_t* next_row() = 0;
  virtual void row_done() = 0;
};

// decode_image at full size without the whole picture in memory where the format
// allows it: JPEG hands each row over as libjpeg makes it; other formats are
// decoded whole, then handed over row by row. The same memory bound and errors as
// decode_image (fit_box is not used). On an error the sink may have had some rows.
Status decode_image_rows(ByteView bytes, RowSink& sink, const DecodeOptions& options = {});

// 8-bit grey or 8-bit RGB, the two layouts the JPEG encoder takes: grey with or
// without alpha and 16-bit grey become 8-bit grey, everything else 8-bit RGB.
// Alpha is dropped without blending; 16-bit samples are rounded to 8 bits.
Image to_gray_or_rgb8(const Image& image);

}  // namespace quorbelle::media
