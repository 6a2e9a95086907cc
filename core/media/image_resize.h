#pragma once
// Scaling of 8-bit pictures for thumbnails.
#include <cstdint>
#include <utility>

#include "core/media/image_decode.h"

namespace quorbelle::media {

// The size of a w x h picture fitted into a square of side `box` with its aspect
// ratio kept: each side scaled by min(box / w, box / h), rounded half away from
// zero, at least 1. Small pictures are enlarged the same way.
std::pair<std::uint32_t, std::uint32_t> fit_in_box(std::uint32_t w, std::uint32_t h, std::uint32_t box);

// Area averaging ("box" resampling): each output pixel is the mean of the source
// area it covers; along a side that is enlarged, values are interpolated linearly
// between neighbouring source pixels. Takes and gives 8-bit layouts only
// (kGray8, kGrayAlpha8, kRgb8, kRgba8).
Image resize_area(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace quorbelle::media
