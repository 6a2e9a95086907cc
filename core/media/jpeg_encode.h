#pragma once
// Baseline JPEG encoding of 8-bit grey or RGB pictures.
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/media/image_decode.h"

namespace quorbelle::media {

// The JPEG standard's example tables scaled by the IJG rule for `quality`, taken
// into 1..100 first (0 counts as 1). Nothing for another layout than kGray8 or
// kRgb8, or when the encoder fails.
std::optional<Bytes> encode_jpeg(const Image& image, std::uint8_t quality);

}  // namespace quorbelle::media
