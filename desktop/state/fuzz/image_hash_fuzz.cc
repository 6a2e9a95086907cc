// The content filter's image step on arbitrary bytes: recognition, decoding under
// a small memory bound (so oversized headers are exercised cheaply), and the
// resample and hash on whatever dimensions and layout the decoder gave.
#include <cstdint>
#include <cstdlib>

#include "desktop/state/content_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto hash = quorbelle::desktop::state::image_perceptual_hash(quorbelle::ByteView(data, size), 16u << 20);
  if (hash && hash->size() != 16) std::abort();
  return 0;
}
