#include "desktop/state/perceptual_hash.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
std::uint32_t used_channels(std::uint32_t channels) { return channels >= 3 ? 3 : 1; }

// acc[k] += w[r] * rows[r][k] for r = 0, 1, ... in turn, each product and sum
// rounded to float (no fused form, so the result is the same on every machine).
// This loop is nearly all of the hash's time: it takes several rows per pass so
// the sums stay in registers instead of going through memory once per row, and is
// written with vector types because the auto-vectoriser leaves it scalar. Lanes
// are independent, so neither changes the result.
constexpr std::size_t kRowsPerPass = 8;
// Samples per column tile of a pass: 8 rows of 2 KiB, plus the sums, fit in the
// first-level cache. A multiple of every vector width below.
constexpr std::size_t kTileSamples = 512;
// The kernel is built for three vector widths: 16 lanes for AVX-512, 8 for AVX2
// and 4 for plain x86-64 (a generic vector wider than the hardware's is split by
// the compiler and ends up on the stack); the widest the processor has is picked
// once. None of these has the compiler fuse a multiply and an add (the file is
// built without contraction), so every width gives the same bits.
using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));
using Float16 = float __attribute__((vector_size(64)));

template <class V>
inline __attribute__((always_inline)) void accumulate_rows_with(float* __restrict acc, const float* const* rows,
                                                                const float* w, std::size_t nrows,
                                                                std::size_t count) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  V weights[kRowsPerPass];
  for (std::size_t r = 0; r < nrows; ++r) weights[r] = V{} + w[r];
  std::size_t k = 0;
  for (; k + 2 * kLanes <= count; k += 2 * kLanes) {
    V a0;
    V a1;
    std::memcpy(&a0, acc + k, sizeof a0);
    std::memcpy(&a1, acc + k + kLanes, sizeof a1);
    for (std::size_t r = 0; r < nrows; ++r) {
      V v0;
      V v1;
      std::memcpy(&v0, rows[r] + k, sizeof v0);
      std::memcpy(&v1, rows[r] + k + kLanes, sizeof v1);
      const V p0 = weights[r] * v0;
      const V p1 = weights[r] * v1;
      a0 = a0 + p0;
      a1 = a1 + p1;
    }
    std::memcpy(acc + k, &a0, sizeof a0);
    std::memcpy(acc + k + kLanes, &a1, sizeof a1);
  }
  for (; k < count; ++k) {
    float a = acc[k];
    for (std::size_t r = 0; r < nrows; ++r) a = a + w[r] * rows[r][k];
    acc[k] = a;
  }
}

using AccumulateRows = void (*)(float* __restrict, const float* const*, const float*, std::size_t, std::size_t);

void accumulate_rows_plain(float* __restrict acc, const float* const* rows, const float* w, std::size_t nrows,
                           std::size_t count) {
  accumulate_rows_with<Float4>(acc, rows, w, nrows, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void accumulate_rows_avx2(float* __restrict acc, const float* const* rows,
                                                          const float* w, std::size_t nrows, std::size_t count) {
  accumulate_rows_with<Float8>(acc, rows, w, nrows, count);
}

__attribute__((target("avx512f"))) void accumulate_rows_avx512(float* __restrict acc, const float* const* rows,
                                                              const float* w, std::size_t nrows,
                                                              std::size_t count) {
  accumulate_rows_with<Float16>(acc, rows, w, nrows, count);
}
#endif

AccumulateRows kernel_for(int lanes) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (lanes >= 16 && __builtin_cpu_supports("avx512f")) return accumulate_rows_avx512;
  if (lanes >= 8 && __builtin_cpu_supports("avx2")) return accumulate_rows_avx2;
#endif
  (void)lanes;
  return accumulate_rows_plain;
}

std::atomic<AccumulateRows> g_accumulate_rows{nullptr};

void accumulate_rows(float* __restrict acc, const float* const* rows, const float* w, std::size_t nrows,
                     std::size_t count) {
  AccumulateRows kernel = g_accumulate_rows.load(std::memory_order_relaxed);
  if (!kernel) {
    kernel = kernel_for(16);
    g_accumulate_rows.store(kernel, std::memory_order_relaxed);
  }
  kernel(acc, rows, w, nrows, count);
}

// 8-bit samples to floats (exact either way), sixteen at a time where SSE2 is
// there: the compiler turns a generic vector conversion into one scalar
// conversion per sample.
void widen(const std::uint8_t* in, float* out, std::size_t count) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; k + 16 <= count; k += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    _mm_storeu_ps(out + k, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(out + k + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(out + k + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(out + k + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
#endif
  for (; k < count; ++k) out[k] = static_cast<float>(in[k]);
}

// Samples [x0, x0 + n) of one row as floats, colour channels only.
void load_row(const std::uint8_t* row, std::uint32_t channels, bool sixteen_bit, std::size_t x0, std::size_t n,
              std::uint32_t used, float* out) {
  const std::size_t ch = channels;
  if (sixteen_bit) {
    const std::uint8_t* at = row + x0 * ch * 2;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::uint32_t c = 0; c < used; ++c) {
        std::uint16_t v;
        std::memcpy(&v, at + (p * ch + c) * 2, 2);
        out[p * used + c] = static_cast<float>(v);
      }
    }
    return;
  }
  const std::uint8_t* at = row + x0 * ch;
  if (ch == used) {
    widen(at, out, n * used);
    return;
  }
  for (std::size_t p = 0; p < n; ++p) {
    for (std::uint32_t c = 0; c < used; ++c) out[p * used + c] = static_cast<float>(at[p * ch + c]);
  }
}

std::uint32_t round_sample(float value, double max) {
  double v = std::clamp(static_cast<double>(value), 0.0, max);
  return static_cast<std::uint32_t>(std::floor(v + 0.5));
}

}  // namespace

// The resampling works on a strip of columns [x0, x0 + n) at a time. Rows come top
// to bottom; each row is added into the vertical sums of the outputs whose window
// holds it, and an output row whose window has closed is resampled horizontally
// at once and its sums given back. Strips come left to right, so every output sum
// adds its source columns in ascending order, whatever the strip width.
struct LumaResampler::State {
  State(std::uint32_t w, std::uint32_t h, std::uint32_t ch, bool wide)
      : width(w), height(h), channels(ch), sixteen_bit(wide), used(used_channels(ch)), vertical(h), horizontal(w) {
    out.assign(std::size_t{kSide} * kSide * used, 0.0f);
  }

  void begin_strip(std::size_t first_column, std::size_t columns) {
    x0 = first_column;
    n = columns;
    next_row = 0;
    first = 0;
    pending = 0;
    rows.resize(kRowsPerPass * n * used);
  }

  void add_row(const std::uint8_t* data) {
    const std::uint32_t y = next_row++;
    // Rows outside every window (none, for the windows as they are) are skipped.
    if (y < vertical.lo(0) || y > vertical.hi(kSide - 1)) return;
    load_row(data, channels, sixteen_bit, x0, n, used, rows.data() + pending * n * used);
    pending_y[pending++] = y;
    if (pending == kRowsPerPass) flush();
  }

  // The pending rows into every output whose window holds them (ascending rows,
  // so each sum still adds its rows in order), then the outputs whose window has
  // closed.
  void flush() {
    if (pending == 0) return;
    const std::size_t count = n * used;
    const std::uint32_t last = pending_y[pending - 1];
    struct Target {
      float* sums;
      const float* in[kRowsPerPass];
      float w[kRowsPerPass];
      std::size_t rows;
    };
    std::array<Target, kSide> targets;
    std::size_t active = 0;
    for (std::uint32_t o = first; o < kSide && vertical.lo(o) <= last; ++o) {
      Target& t = targets[active];
      t.rows = 0;
      for (std::size_t r = 0; r < pending; ++r) {
        const std::uint32_t y = pending_y[r];
        if (y < vertical.lo(o) || y > vertical.hi(o)) continue;
        t.in[t.rows] = rows.data() + r * count;
        t.w[t.rows] = vertical.weight(o, y);
        ++t.rows;
      }
      if (t.rows == 0) continue;
      if (sums[o].empty()) take_buffer(o, count);
      t.sums = sums[o].data();
      ++active;
    }
    // Column tiles outermost: a tile of the pending rows stays in the first-level
    // cache while every output whose window holds them takes it.
    for (std::size_t at = 0; at < count; at += kTileSamples) {
      const std::size_t len = std::min(kTileSamples, count - at);
      for (std::size_t i = 0; i < active; ++i) {
        Target& t = targets[i];
        const float* in[kRowsPerPass];
        for (std::size_t r = 0; r < t.rows; ++r) in[r] = t.in[r] + at;
        accumulate_rows(t.sums + at, in, t.w, t.rows, len);
      }
    }
    pending = 0;
    while (first < kSide && vertical.hi(first) <= last) close_output(first++);
  }

  // Outputs still open when the rows end (only when fewer rows came than the
  // height) are closed with what they have.
  void end_strip() {
    flush();
    for (std::uint32_t o = 0; o < kSide; ++o) {
      if (!sums[o].empty()) close_output(o);
    }
  }

  void take_buffer(std::uint32_t o, std::size_t count) {
    if (!spare.empty()) {
      sums[o] = std::move(spare.back());
      spare.pop_back();
    }
    sums[o].assign(count, 0.0f);
  }

  // Horizontal pass of output row `orow` over this strip's columns.
  void close_output(std::uint32_t orow) {
    std::vector<float>& acc = sums[orow];
    if (acc.empty()) return;
    const std::size_t x_end = x0 + n;
    for (std::uint32_t oc = 0; oc < kSide; ++oc) {
      const std::size_t lo = std::max<std::size_t>(horizontal.lo(oc), x0);
      const std::size_t hi = std::min<std::size_t>(std::size_t{horizontal.hi(oc)} + 1, x_end);
      float* dst = out.data() + (std::size_t{orow} * kSide + oc) * used;
      for (std::size_t j = lo; j < hi; ++j) {
        const float w = horizontal.weight(oc, static_cast<std::uint32_t>(j));
        const float* src = acc.data() + (j - x0) * used;
        for (std::uint32_t c = 0; c < used; ++c) dst[c] = dst[c] + w * src[c];
      }
    }
    spare.push_back(std::move(acc));
    acc.clear();
  }

  LumaBlock luminance() const {
    LumaBlock luma{};
    const double max = sixteen_bit ? 65535.0 : 255.0;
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
      if (sixteen_bit) l = l / 257.0;
      luma.pixels[p] = static_cast<std::uint8_t>(std::min(255.0, std::floor(l + 0.5)));
    }
    return luma;
  }

  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t channels;
  bool sixteen_bit;
  std::uint32_t used;
  AxisWeights vertical;
  AxisWeights horizontal;
  std::size_t x0 = 0;
  std::size_t n = 0;
  std::uint32_t next_row = 0;
  std::uint32_t first = 0;  // the first output whose window has not closed
  // Up to kRowsPerPass rows waiting to be added, as floats.
  std::vector<float> rows;
  std::array<std::uint32_t, kRowsPerPass> pending_y{};
  std::size_t pending = 0;
  std::array<std::vector<float>, kSide> sums;
  std::vector<std::vector<float>> spare;
  // out[(row * 32 + col) * used + c]: the resampled picture, as float sums.
  std::vector<float> out;
};

LumaResampler::LumaResampler(std::uint32_t width, std::uint32_t height, std::uint32_t channels, bool sixteen_bit)
    : state_(std::make_unique<State>(width, height, channels, sixteen_bit)) {
  state_->begin_strip(0, width);
}

LumaResampler::~LumaResampler() = default;

void LumaResampler::add_row(const std::uint8_t* row) { state_->add_row(row); }

LumaBlock LumaResampler::finish() {
  state_->end_strip();
  return state_->luminance();
}

LumaBlock hash_luminance(const PixelView& image) {
  // A whole picture in memory is resampled a strip of columns at a time, so the
  // sums stay in cache and their size does not grow with the picture.
  LumaResampler::State state(image.width, image.height, image.channels, image.sixteen_bit);
  const std::size_t row_bytes = std::size_t{image.width} * image.channels * (image.sixteen_bit ? 2 : 1);
  const std::size_t strip = std::min<std::size_t>(kStripPixels, image.width);
  for (std::size_t x0 = 0; x0 < image.width; x0 += strip) {
    state.begin_strip(x0, std::min<std::size_t>(strip, image.width - x0));
    for (std::uint32_t y = 0; y < image.height; ++y) state.add_row(image.data.data() + row_bytes * y);
    state.end_strip();
  }
  return state.luminance();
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

int use_vector_lanes_for_testing(int lanes) {
  const AccumulateRows kernel = kernel_for(lanes);
  g_accumulate_rows.store(kernel, std::memory_order_relaxed);
  if (kernel == accumulate_rows_plain) return 4;
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernel == accumulate_rows_avx2) return 8;
#endif
  return 16;
}

std::uint64_t perceptual_hash(const PixelView& image) { return perceptual_hash_of_luma(hash_luminance(image)); }

std::string perceptual_hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

}  // namespace quorbelle::desktop::state
