/*
 * Checks the perceptual hash bit for bit against a table of expected values for synthetic
 * pictures. test_pattern fills a byte buffer from a fixed formula, a PixelView borrows that
 * buffer, and the hash text is compared with the table's. The same table runs through the
 * whole-picture call, through the vector widths the processor has, and row by row through
 * LumaResampler, so a route that differs in one bit of the hash fails. The remaining tests check
 * properties that need no reference: ignored alpha, a flat picture and the text form.
 */
#include "desktop/state/perceptual_hash.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace quorbelle::desktop::state {
namespace {

// The pictures of testing/phash_reference.py, which computed the expected hashes
// on its own from the arithmetic in perceptual_hash.h.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y, std::uint32_t c, std::uint32_t seed, bool sixteen) {
  // The sum is unsigned and taken modulo 256: x = 1, y = 1, c = 0, seed = 0 gives 7 + 13 + 0 + 1 +
  // 0 = 21.
  const std::uint32_t v =
      (x * (7 + seed) + y * (13 + 2 * seed) + c * 50 + (x * y) % (31 + seed) + (x / 5) * (y / 3)) % 256;
  // At most 255 * 256 + 199 = 65479, so the cast to 16 bits in test_pattern loses nothing.
  return sixteen ? v * 256 + (x + y + c) % 200 : v;
}

std::vector<std::uint8_t> test_pattern(std::uint32_t w, std::uint32_t h, std::uint32_t channels, bool sixteen,
                                       std::uint32_t seed) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{w} * h * channels * (sixteen ? 2 : 1));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        const std::uint32_t v = pattern(x, y, c, seed, sixteen);
        if (sixteen) {
          const auto s = static_cast<std::uint16_t>(v);
          std::uint8_t b[2];
          // Copying the object's bytes keeps host byte order, which PixelView asks for.
          std::memcpy(b, &s, 2);
          out.insert(out.end(), b, b + 2);
        } else {
          out.push_back(static_cast<std::uint8_t>(v));
        }
      }
    }
  }
  return out;
}

struct Vector {
  const char* name;
  std::uint32_t width, height, channels;
  bool sixteen;
  std::uint32_t seed;
  const char* hash;
};

// Output of `python3 desktop/state/testing/phash_reference.py`.
constexpr Vector kVectors[] = {
    {"rgb_64x48", 64, 48, 3, false, 0, "bad8bbf803565417"},
    {"grey_33x97", 33, 97, 1, false, 1, "8aff02aad5167dc1"},
    {"rgba_120x90", 120, 90, 4, false, 2, "9114d657035751ff"},
    {"grey_alpha_50x50", 50, 50, 2, false, 3, "bafaba8420cc55dd"},
    {"rgb_17x9_enlarged", 17, 9, 3, false, 4, "c99536608f3aaf6c"},
    {"grey_1x1", 1, 1, 1, false, 5, "ffffffffffffffff"},
    {"rgb_2500x5_wide", 2500, 5, 3, false, 6, "ec43522777a66927"},
    {"rgb16_40x30", 40, 30, 3, true, 7, "c4fe74be5441ab31"},
    {"grey16_31x45", 31, 45, 1, true, 8, "ab15ba54aaeba0da"},
    {"rgb_32x32", 32, 32, 3, false, 9, "a2dd52ff20aa97a8"},
    {"grey_70000x2_weights_not_cached", 70000, 2, 1, false, 10, "9e078e0f8f78780f"},
};

// grey_1x1 can be followed by hand: its one sample is 0, so every coefficient and the median are
// 0, and 0 >= 0 sets all 64 bits.
TEST(PerceptualHashTest, MatchesTheIndependentReference) {
  for (const Vector& v : kVectors) {
    const auto pixels = test_pattern(v.width, v.height, v.channels, v.sixteen, v.seed);
    const PixelView view{v.width, v.height, v.channels, v.sixteen, pixels};
    // Ends the test before a buffer of the wrong size is hashed, as hash_luminance requires
    // expected_bytes().
    ASSERT_EQ(pixels.size(), view.expected_bytes());
    EXPECT_EQ(perceptual_hash_text(perceptual_hash(view)), v.hash) << v.name;
  }
}

TEST(PerceptualHashTest, EveryVectorWidthGivesTheSameBits) {
  for (int lanes : {4, 8, 16}) {
    const int used = use_vector_lanes_for_testing(lanes);
    if (used != lanes) continue;  // not on this processor
    for (const Vector& v : kVectors) {
      const auto pixels = test_pattern(v.width, v.height, v.channels, v.sixteen, v.seed);
      const PixelView view{v.width, v.height, v.channels, v.sixteen, pixels};
      EXPECT_EQ(perceptual_hash_text(perceptual_hash(view)), v.hash) << v.name << " with " << lanes << " lanes";
    }
  }
  // The chosen width stays in force for later tests, so the widest is asked for again.
  use_vector_lanes_for_testing(16);
}

TEST(PerceptualHashTest, RowByRowGivesTheSameBits) {
  // The whole-picture path resamples in column strips; the row-by-row one takes
  // the full width at once. Both must give the reference's bits, including for
  // pictures narrower than 32 rows, wide ones and 16-bit samples.
  for (const Vector& v : kVectors) {
    const auto pixels = test_pattern(v.width, v.height, v.channels, v.sixteen, v.seed);
    const std::size_t row_bytes = std::size_t{v.width} * v.channels * (v.sixteen ? 2 : 1);
    LumaResampler rows(v.width, v.height, v.channels, v.sixteen);
    for (std::uint32_t y = 0; y < v.height; ++y) rows.add_row(pixels.data() + row_bytes * y);
    EXPECT_EQ(perceptual_hash_text(perceptual_hash_of_luma(rows.finish())), v.hash) << v.name;
  }
}

TEST(PerceptualHashTest, AlphaTakesNoPart) {
  auto rgba = test_pattern(40, 30, 4, false, 3);
  const PixelView view{40, 30, 4, false, rgba};
  const std::uint64_t before = perceptual_hash(view);
  // 255 - a differs from a for every byte value, and writing in place leaves the view's span
  // valid.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = static_cast<std::uint8_t>(255 - rgba[i]);
  EXPECT_EQ(perceptual_hash(view), before);
}

// The weights of each output sum to 1 but for float rounding, so the final floor(v + 0.5) lands on
// 77 again.
TEST(PerceptualHashTest, AFlatPictureResamplesToItsOwnValue) {
  std::vector<std::uint8_t> flat(300 * 200 * 3, 77);
  const LumaBlock luma = hash_luminance(PixelView{300, 200, 3, false, flat});
  for (std::uint8_t v : luma.pixels) ASSERT_EQ(v, 77);
}

TEST(PerceptualHashTest, TheTextIsSixteenLowerCaseDigits) {
  EXPECT_EQ(perceptual_hash_text(0), "0000000000000000");
  EXPECT_EQ(perceptual_hash_text(0xABCDEF0123456789ull), "abcdef0123456789");
}

}  // namespace
}  // namespace quorbelle::desktop::state
