// The image decoders on arbitrary bytes, at full size and at a DCT scale, under
// a small memory bound so that oversized headers are exercised cheaply.
#include <cstdint>

#include "core/media/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorbelle::media::DecodeOptions options;
  options.max_alloc_bytes = 16u << 20;
  (void)quorbelle::media::decode_image(quorbelle::ByteView(data, size), options);
  options.fit_box = 64;
  auto image = quorbelle::media::decode_image(quorbelle::ByteView(data, size), options);
  if (image) (void)quorbelle::media::to_gray_or_rgb8(*image);
  return 0;
}
