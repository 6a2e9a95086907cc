/*
 * Scales 8-bit pictures in two separable passes. taps_for works out, for one axis, which source
 * pixels feed each output pixel and with what weights; resize_area builds one such table per axis,
 * filters the rows into a float buffer of output width by source height, then filters that buffer
 * down its columns. Rounding to bytes happens once, at the very end, so the passes do not add up
 * rounding errors. fit_in_box is plain size arithmetic that shares nothing with the other two.
 */
#include "core/media/image_resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorbelle::media {
namespace {

// The source pixels and weights that make one output pixel along one side.
struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Both sides must be at least 1. The weights of one tap add up to 1: for 4 to 3 pixels, output 1
// covers [1.33, 2.67) and takes half each of source pixels 1 and 2.
std::vector<Tap> taps_for(std::uint32_t src, std::uint32_t dst) {
  std::vector<Tap> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    Tap& tap = taps[i];
    if (scale >= 1.0) {
      // The output pixel covers [i * scale, (i + 1) * scale) of the source.
      const double lo = i * scale;
      const double hi = std::min<double>(src, (i + 1) * scale);
      const auto first = static_cast<std::uint32_t>(lo);
      const auto last = std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(hi)) - 1);
      tap.first = first;
      for (std::uint32_t j = first; j <= last; ++j) {
        const double cover = std::min<double>(hi, j + 1.0) - std::max<double>(lo, j);
        tap.weights.push_back(static_cast<float>(std::max(0.0, cover) / (hi - lo)));
      }
    } else {
      // Enlarging: linear between the two source pixels around the centre.
      double centre = (i + 0.5) * scale - 0.5;
      // For 2 to 4 pixels the centres -0.25, 0.25, 0.75 and 1.25 become 0, 0.25, 0.75 and 1, so
      // the ends repeat the edge value.
      centre = std::clamp(centre, 0.0, static_cast<double>(src - 1));
      const auto left = static_cast<std::uint32_t>(centre);
      const double frac = centre - left;
      tap.first = left;
      tap.weights.push_back(static_cast<float>(1.0 - frac));
      // On the last source pixel the clamp has made frac 0, so leaving out the neighbour loses no
      // weight and avoids reading past the row.
      if (left + 1 < src) tap.weights.push_back(static_cast<float>(frac));
    }
  }
  return taps;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_in_box(std::uint32_t w, std::uint32_t h, std::uint32_t box) {
  if (w == 0 || h == 0) return {1, 1};
  const double ratio = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
  auto side = [&](std::uint32_t v) {
    const double scaled = std::round(v * ratio);  // halves away from zero
    // The clamp comes before the cast, as converting an out-of-range double is undefined.
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {side(w), side(h)};
}

Image resize_area(const Image& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t channels = channel_count(image.format);
  Image out;
  out.width = width;
  out.height = height;
  out.format = image.format;
  if (width == image.width && height == image.height) {
    out.pixels = image.pixels;
    return out;
  }
  const auto across = taps_for(image.width, width);
  const auto down = taps_for(image.height, height);

  // Along the rows first, into floats, then down the columns.
  std::vector<float> mid(std::size_t{width} * image.height * channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t{y} * image.width * channels;
    float* dst = mid.data() + std::size_t{y} * width * channels;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Tap& tap = across[x];
      for (std::size_t c = 0; c < channels; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * row[(tap.first + k) * channels + c];
        dst[x * channels + c] = sum;
      }
    }
  }
  out.pixels.resize(std::size_t{width} * height * channels);
  std::vector<float> acc(std::size_t{width} * channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Tap& tap = down[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const float wgt = tap.weights[k];
      const float* src = mid.data() + (tap.first + k) * std::size_t{width} * channels;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wgt * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * channels;
    for (std::size_t i = 0; i < acc.size(); ++i) {
      // Float weights can add up to slightly more than 1, so the sum is clamped before narrowing.
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace quorbelle::media
