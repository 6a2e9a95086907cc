#include "desktop/state/perceptual_hash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <fmt/format.h>

namespace quorbelle::desktop::state {
namespace {

constexpr std::uint32_t kSide = kHashSide;
// Columns handled per vertical pass: the accumulators stay in cache and their
// size does not grow with the picture.
constexpr std::size_t kStripPixels = 2048;
// Axes up to this length keep their weights in a table; longer ones (only huge
// PNGs get there) compute each weight when it is needed, so memory stays flat.
constexpr std::uint32_t kCachedAxisLimit = 65536;

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return (std::sin(px) / px) * (std::sin(px / 3.0) / (px / 3.0));
}

// The resampling weights of one axis: source length `source` onto 32 outputs.
class AxisWeights {
 public:
  explicit AxisWeights(std::uint32_t source) {
    scale_ = static_cast<double>(source) / kSide;
    filter_scale_ = std::max(scale_, 1.0);
    const double support = 3.0 * filter_scale_;
    for (std::uint32_t o = 0; o < kSide; ++o) {
      const double centre = (o + 0.5) * scale_;
      centre_[o] = centre;
      lo_[o] = static_cast<std::uint32_t>(std::max(0.0, std::floor(centre - support)));
      hi_[o] = static_cast<std::uint32_t>(std::min(static_cast<double>(source - 1), std::ceil(centre + support)));
      double sum = 0.0;
      for (std::uint32_t i = lo_[o]; i <= hi_[o]; ++i) sum += raw(o, i);
      sum_[o] = sum;
    }
    if (source <= kCachedAxisLimit) {
      for (std::uint32_t o = 0; o < kSide; ++o) {
        offset_[o] = table_.size();
        for (std::uint32_t i = lo_[o]; i <= hi_[o]; ++i) table_.push_back(compute(o, i));
      }
      cached_ = true;
    }
  }

  std::uint32_t lo(std::uint32_t o) const { return lo_[o]; }
  std::uint32_t hi(std::uint32_t o) const { return hi_[o]; }
  // Weight of source sample i in output o (lo(o) <= i <= hi(o)).
  float weight(std::uint32_t o, std::uint32_t i) const {
    return cached_ ? table_[offset_[o] + (i - lo_[o])] : compute(o, i);
  }

 private:
  double raw(std::uint32_t o, std::uint32_t i) const { return lanczos3((i + 0.5 - centre_[o]) / filter_scale_); }
  float compute(std::uint32_t o, std::uint32_t i) const { return static_cast<float>(raw(o, i) / sum_[o]); }

  double scale_ = 1.0;
  double filter_scale_ = 1.0;
  std::array<double, kSide> centre_{};
  std::array<std::uint32_t, kSide> lo_{};
  std::array<std::uint32_t, kSide> hi_{};
  std::array<double, kSide> sum_{};
  bool cached_ = false;
  std::vector<float> table_;
  std::array<std::size_t, kSide> offset_{};
};

// The colour channels the luminance uses: grey, or R, G and B.
std::uint32_t used_channels(const PixelView& image) { return image.channels >= 3 ? 3 : 1; }

// Samples [x0, x0 + n) of row `y` as floats, colour channels only.
void load_row(const PixelView& image, std::uint32_t y, std::size_t x0, std::size_t n, std::uint32_t used,
              float* out) {
  const std::size_t ch = image.channels;
  if (image.sixteen_bit) {
    const std::uint8_t* row = image.data.data() + (std::size_t{y} * image.width + x0) * ch * 2;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::uint32_t c = 0; c < used; ++c) {
        std::uint16_t v;
        std::memcpy(&v, row + (p * ch + c) * 2, 2);
        out[p * used + c] = static_cast<float>(v);
      }
    }
    return;
  }
  const std::uint8_t* row = image.data.data() + (std::size_t{y} * image.width + x0) * ch;
  if (ch == used) {
    const std::size_t count = n * used;
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(row[k]);
    return;
  }
  for (std::size_t p = 0; p < n; ++p) {
    for (std::uint32_t c = 0; c < used; ++c) out[p * used + c] = static_cast<float>(row[p * ch + c]);
  }
}

// acc[k] += w * row[k], each product and sum rounded to float (no fused form, so
// the result is the same on every machine).
void accumulate(float* __restrict acc, const float* __restrict row, float w, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) acc[k] = acc[k] + w * row[k];
}

std::uint32_t round_sample(float value, double max) {
  double v = std::clamp(static_cast<double>(value), 0.0, max);
  return static_cast<std::uint32_t>(std::floor(v + 0.5));
}

}  // namespace

LumaBlock hash_luminance(const PixelView& image) {
  const std::uint32_t used = used_channels(image);
  const AxisWeights vertical(image.height);
  const AxisWeights horizontal(image.width);

  // out[(row * 32 + col) * used + c]: the resampled picture, as float sums.
  std::vector<float> out(std::size_t{kSide} * kSide * used, 0.0f);
  const std::size_t strip_cap = std::min<std::size_t>(kStripPixels, image.width);
  std::vector<float> acc(std::size_t{kSide} * strip_cap * used);
  std::vector<float> row(strip_cap * used);

  for (std::size_t x0 = 0; x0 < image.width; x0 += strip_cap) {
    const std::size_t n = std::min<std::size_t>(strip_cap, image.width - x0);
    const std::size_t count = n * used;
    const std::size_t stride = strip_cap * used;
    std::fill(acc.begin(), acc.end(), 0.0f);

    // Vertical pass over this strip: every source row, in order, into the
    // outputs whose window holds it.
    std::uint32_t first = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      while (first < kSide && vertical.hi(first) < y) ++first;
      if (first == kSide) break;
      if (vertical.lo(first) > y) continue;
      load_row(image, y, x0, n, used, row.data());
      for (std::uint32_t o = first; o < kSide && vertical.lo(o) <= y; ++o) {
        accumulate(acc.data() + o * stride, row.data(), vertical.weight(o, y), count);
      }
    }

    // Horizontal pass: the strip's columns, in order, into the output columns
    // whose window holds them. Strips come left to right, so every output sum
    // still adds its columns in ascending order.
    std::uint32_t first_col = 0;
    for (std::size_t j = x0; j < x0 + n; ++j) {
      const auto col = static_cast<std::uint32_t>(j);
      while (first_col < kSide && horizontal.hi(first_col) < col) ++first_col;
      for (std::uint32_t oc = first_col; oc < kSide && horizontal.lo(oc) <= col; ++oc) {
        const float w = horizontal.weight(oc, col);
        for (std::uint32_t orow = 0; orow < kSide; ++orow) {
          const float* src = acc.data() + orow * stride + (j - x0) * used;
          float* dst = out.data() + (std::size_t{orow} * kSide + oc) * used;
          for (std::uint32_t c = 0; c < used; ++c) dst[c] = dst[c] + w * src[c];
        }
      }
    }
  }

  LumaBlock luma{};
  const double max = image.sixteen_bit ? 65535.0 : 255.0;
  for (std::size_t p = 0; p < std::size_t{kSide} * kSide; ++p) {
    const float* px = out.data() + p * used;
    double l;
    if (used == 1) {
      l = round_sample(px[0], max);
    } else {
      const double r = round_sample(px[0], max);
      const double g = round_sample(px[1], max);
      const double b = round_sample(px[2], max);
      l = (0.2126 * r + 0.7152 * g) + 0.0722 * b;
    }
    if (image.sixteen_bit) l = l / 257.0;
    luma.pixels[p] = static_cast<std::uint8_t>(std::min(255.0, std::floor(l + 0.5)));
  }
  return luma;
}

std::uint64_t perceptual_hash_of_luma(const LumaBlock& luma) {
  // cosines[u][x] = cos(((2x + 1) * pi) * u * (1 / 64)).
  std::array<std::array<double, kSide>, 8> cosines{};
  for (int u = 0; u < 8; ++u) {
    for (int x = 0; x < static_cast<int>(kSide); ++x) {
      cosines[u][x] = std::cos(((2.0 * x + 1.0) * std::numbers::pi) * u * (1.0 / 64.0));
    }
  }
  std::array<double, 64> coefficients{};
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0.0;
      for (std::uint32_t x = 0; x < kSide; ++x) {
        for (std::uint32_t y = 0; y < kSide; ++y) {
          sum += (static_cast<double>(luma.pixels[y * kSide + x]) * cosines[u][x]) * cosines[v][y];
        }
      }
      coefficients[8 * u + v] = sum;
    }
  }
  std::array<double, 63> ac{};
  std::copy(coefficients.begin() + 1, coefficients.end(), ac.begin());
  std::nth_element(ac.begin(), ac.begin() + 31, ac.end());
  const double threshold = ac[31];
  std::uint64_t hash = 0;
  for (int k = 0; k < 64; ++k) {
    if (coefficients[k] >= threshold) hash |= std::uint64_t{1} << (63 - k);
  }
  return hash;
}

std::uint64_t perceptual_hash(const PixelView& image) { return perceptual_hash_of_luma(hash_luminance(image)); }

std::string perceptual_hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

}  // namespace quorbelle::desktop::state
