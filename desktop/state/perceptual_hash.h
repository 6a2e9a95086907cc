#pragma once
// The 64-bit perceptual hash of a still image, as the blocklist names images:
//
//   1. resample to exactly 32 x 32 (aspect ratio ignored) with Lanczos3, in the
//      image's own channels (an alpha channel takes no part, as step 2 drops it);
//   2. 8-bit luminance with the Rec. 709 weights 0.2126 R + 0.7152 G + 0.0722 B;
//   3. the 64 unnormalised DCT-II coefficients C(u, v), u and v from 0 to 7;
//   4. threshold: the median of the 63 coefficients after the DC term (index 31
//      of them sorted); bit 63 - (8u + v) is set when C(u, v) >= threshold;
//   5. written as 16 lower-case hex digits.
//
// The arithmetic is fixed so that another implementation can reproduce every bit:
//  - Each axis of source length S maps to 32 outputs with scale = S / 32 and
//    filter scale fs = max(scale, 1). Output o is centred at c = (o + 0.5) * scale
//    and takes the source samples i from max(0, floor(c - 3 fs)) to
//    min(S - 1, ceil(c + 3 fs)), ascending. Sample i weighs
//    lanczos3((i + 0.5 - c) / fs) / (the sum of those values), all in double,
//    then rounded to float; lanczos3(x) = (sin(px)/px) * (sin(px/3)/(px/3)) with
//    px = pi x for 0 < |x| < 3, 1 at 0 and 0 from 3 on.
//  - The height is resampled first (each column to 32 values), then the width.
//    Every sum is a float that starts at 0 and adds the float product
//    (weight * value) per sample in ascending order, never a fused multiply-add.
//    Nothing is rounded between the two passes.
//  - A resampled value is clamped to [0, max] (255, or 65535 for 16-bit samples)
//    and rounded as floor(v + 0.5).
//  - Luminance in double, (0.2126 R + 0.7152 G) + 0.0722 B, floor(L + 0.5); for
//    16-bit samples floor(L / 257 + 0.5); grey keeps its value (16-bit grey
//    divided the same way).
//  - The DCT as the blocklist's producer defines it: for each coefficient a double
//    sum from 0, x (the column) outer and y (the row) inner, both ascending, of
//    (L(x, y) * cos_x) * cos_y, each cosine cos(((2x + 1) * pi) * u * (1 / 64)).
//
// Memory: the work buffers grow with the width of the columns resampled at once,
// never with the picture's area or height.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorbelle::desktop::state {

// Decoded pixels, rows top to bottom without padding. 16-bit samples are in host
// byte order.
struct PixelView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.
  std::uint32_t channels = 3;
  bool sixteen_bit = false;
  std::span<const std::uint8_t> data;

  std::size_t expected_bytes() const {
    return std::size_t{width} * height * channels * (sixteen_bit ? 2 : 1);
  }
};

inline constexpr std::uint32_t kHashSide = 32;

// The 32 x 32 luminance picture of step 2, row by row. Needs width and height of
// at least 1, 1 to 4 channels and `data` of expected_bytes().
struct LumaBlock {
  std::uint8_t pixels[kHashSide * kHashSide];  // [y * 32 + x]
};
LumaBlock hash_luminance(const PixelView& image);

// hash_luminance fed one row at a time, top to bottom, so that a decoder can hand
// over each row as it makes it and the picture is never held whole. The result is
// the same to the bit. Its buffers hold one row of floats for each of the (at
// most 32, about 7 for a photograph) outputs whose window is open, so callers keep
// the width within what a decoder's rows already cost (JPEG's 65,535 at most).
class LumaResampler {
 public:
  // Width and height of at least 1, 1 to 4 channels.
  LumaResampler(std::uint32_t width, std::uint32_t height, std::uint32_t channels, bool sixteen_bit);
  ~LumaResampler();
  LumaResampler(const LumaResampler&) = delete;
  LumaResampler& operator=(const LumaResampler&) = delete;

  // The next row: width x channels samples (2 bytes each when sixteen_bit).
  void add_row(const std::uint8_t* row);
  // After the last row.
  LumaBlock finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Steps 3 to 4 on a luminance block.
std::uint64_t perceptual_hash_of_luma(const LumaBlock& luma);
// The whole hash of an image (same preconditions as hash_luminance).
std::uint64_t perceptual_hash(const PixelView& image);
// Tests: resample with vectors of at most `lanes` floats (4, 8 or 16, as far as
// the processor has them) from now on; returns the width chosen.
int use_vector_lanes_for_testing(int lanes);

// 16 lower-case hex digits, most significant first.
std::string perceptual_hash_text(std::uint64_t hash);

}  // namespace quorbelle::desktop::state
