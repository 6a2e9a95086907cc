// The content filter's image step: decode with the media library's decoders
// (JPEG, PNG, WebP, GIF first frame; the memory bound checked from the header
// before any pixel is allocated), then the perceptual hash.
#include "core/media/image_decode.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/perceptual_hash.h"

namespace quorbelle::desktop::state {
namespace {

PixelView view_of(const media::Image& image) {
  PixelView view;
  view.width = image.width;
  view.height = image.height;
  view.channels = static_cast<std::uint32_t>(media::channel_count(image.format));
  view.sixteen_bit = media::bytes_per_sample(image.format) == 2;
  view.data = image.pixels;
  return view;
}

}  // namespace

std::optional<std::string> image_perceptual_hash(ByteView bytes, std::uint64_t memory_limit) {
  if (!media::detect_image_format(bytes)) return std::nullopt;
  media::DecodeOptions options;
  options.max_alloc_bytes = memory_limit;
  auto image = media::decode_image(bytes, options);
  if (!image || image->width == 0 || image->height == 0) return std::nullopt;
  const PixelView view = view_of(*image);
  if (view.data.size() < view.expected_bytes()) return std::nullopt;
  return perceptual_hash_text(perceptual_hash(view));
}

}  // namespace quorbelle::desktop::state
