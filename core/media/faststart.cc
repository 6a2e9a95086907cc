/*
 * Rewrites an MP4 so that its moov box stands before its media data, at an unchanged length.
 * plan_faststart walks the top-level boxes through a reader callback and returns a plan holding an
 * adjusted copy of the moov; the input is not written to until that plan is complete, so a refusal
 * leaves it untouched. faststart_in_place then shifts the data and copies the moov in. Offsets are
 * fixed by adjust_chunk_offsets, which hands the range to the recursive adjust, which calls
 * shift_table for each table.
 */
#include "core/media/faststart.h"

#include <cstring>
#include <optional>

#include "core/log/log.h"
#include "core/media/media_paths.h"

namespace quorbelle::media {
namespace {

// Bounds the recursion in adjust, so a file with endlessly nested boxes is refused before it can
// exhaust the stack.
constexpr int kMaxBoxDepth = 32;

std::uint64_t load_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Bits of `v` above `bytes` bytes are cut off silently, so callers check that the value fits
// first.
void store_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

bool type_is(const std::uint8_t* box, const char* type) { return std::memcmp(box + 4, type, 4) == 0; }

// `content` starts after the box header: 4 bytes that are skipped, a 4-byte count, then entries of
// `width` bytes.
bool shift_table(std::uint8_t* content, std::uint64_t content_len, int width, std::uint64_t delta,
                 std::uint64_t moved_begin, std::uint64_t moved_end) {
  if (content_len < 8) return false;
  const std::uint64_t n = load_be(content + 4, 4);
  // Dividing the room avoids an overflow that multiplying the count could cause: 24 content bytes
  // at width 4 hold at most (24 - 8) / 4 = 4 entries.
  if (n > (content_len - 8) / width) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t* entry = content + 8 + width * i;
    const std::uint64_t offset = load_be(entry, width);
    // Data before the mdat and after the moov stays where it was.
    if (offset < moved_begin || offset >= moved_end) continue;
    const std::uint64_t moved = offset + delta;
    if (width == 4 && moved > 0xffffffffu) return false;
    store_be(entry, moved, width);
  }
  return true;
}

bool adjust(std::span<std::uint8_t> buf, std::size_t start, std::size_t end, std::uint64_t delta,
            std::uint64_t moved_begin, std::uint64_t moved_end, int depth) {
  if (depth > kMaxBoxDepth) return false;
  std::size_t s = start;
  while (s <= end && end - s >= 8) {
    const std::uint8_t* box = buf.data() + s;
    std::uint64_t size = load_be(box, 4);
    std::uint64_t header = 8;
    if (size == 0) {
      size = end - s;
    } else if (size == 1) {
      if (end - s < 16) return false;
      header = 16;
      size = load_be(box + 8, 8);
    }
    // The second test matters for the 64-bit form: a size of 12 would end inside its own 16-byte
    // header. The third keeps each child inside its parent.
    if (size < 8 || size < header || size > end - s) return false;
    const std::size_t c = s + static_cast<std::size_t>(header);
    const std::size_t e = s + static_cast<std::size_t>(size);
    if (type_is(box, "trak") || type_is(box, "mdia") || type_is(box, "minf") || type_is(box, "stbl") ||
        type_is(box, "edts") || type_is(box, "udta")) {
      if (!adjust(buf, c, e, delta, moved_begin, moved_end, depth + 1)) return false;
    } else if (type_is(box, "meta")) {
      // The children of a meta box start after 4 more bytes; one too short to hold those is passed
      // over, not refused.
      if (e >= c + 4 && !adjust(buf, c + 4, e, delta, moved_begin, moved_end, depth + 1)) return false;
    } else if (type_is(box, "stco")) {
      if (!shift_table(buf.data() + c, e - c, 4, delta, moved_begin, moved_end)) return false;
    } else if (type_is(box, "co64")) {
      if (!shift_table(buf.data() + c, e - c, 8, delta, moved_begin, moved_end)) return false;
    }
    s = e;
  }
  return true;
}

}  // namespace

bool adjust_chunk_offsets(std::span<std::uint8_t> moov, std::size_t start, std::size_t end, std::uint64_t delta,
                          std::uint64_t moved_begin, std::uint64_t moved_end) {
  // The only check against the buffer itself; adjust relies on `end` lying inside it.
  if (end > moov.size() || start > end) return false;
  return adjust(moov, start, end, delta, moved_begin, moved_end, 0);
}

void log_faststart(std::uint64_t len, bool moved) {
  if (moved) {
    log::info(kLogTarget, "[FASTSTART] Moov moved before mdat ({} bytes, output {} bytes)", len, len);
  } else {
    log::info(kLogTarget, "[FASTSTART] No rearrangement needed ({} bytes) — moov already first or not MP4", len);
  }
}

std::optional<FaststartPlan> plan_faststart(std::uint64_t len, const BoxReader& read, std::uint64_t max_moov) {
  if (len < 8) return std::nullopt;
  std::optional<std::uint64_t> moov_at, mdat_at;
  std::uint64_t moov_size = 0;
  std::uint64_t moov_size_field = 0;
  std::uint64_t o = 0;
  std::uint8_t box[16];
  for (;;) {
    if (!read(o, std::span(box, 8))) return std::nullopt;
    const std::uint64_t field = load_be(box, 4);
    std::uint64_t size = field;
    if (field == 0) {
      size = len - o;
    } else if (field == 1) {
      if (len - o < 16 || !read(o + 8, std::span(box + 8, 8))) return std::nullopt;
      size = load_be(box + 8, 8);
    }
    if (size < 8 || size > len - o) return std::nullopt;
    if (type_is(box, "moov")) {
      moov_at = o;
      moov_size = size;
      moov_size_field = field;
    } else if (type_is(box, "mdat")) {
      // A later mdat overwrites an earlier one, so the moov goes in front of the last.
      mdat_at = o;
    }
    o += size;
    if (len - o < 8) break;  // fewer than 8 bytes left: that was the last box
  }
  // The size limit is tested before the plan allocates room for the moov.
  if (!moov_at || !mdat_at || *moov_at < *mdat_at || moov_size > max_moov) return std::nullopt;

  FaststartPlan plan{*mdat_at, *moov_at, moov_size, Bytes(static_cast<std::size_t>(moov_size))};
  if (!read(*moov_at, plan.moov)) return std::nullopt;
  if (moov_size_field == 0) {
    // Moved to the front, a size of 0 would claim the rest of the file.
    if (moov_size > 0xffffffffu) return std::nullopt;
    store_be(plan.moov.data(), moov_size, 4);
  }
  const std::size_t header = moov_size_field == 1 ? 16 : 8;
  // All bytes in [mdat_at, moov_at) move by exactly the moov's size, so that size is the delta.
  // With mdat_at 16, moov_at 124 and a moov of 64 bytes, an offset of 24 becomes 88.
  if (!adjust_chunk_offsets(plan.moov, header, plan.moov.size(), moov_size, *mdat_at, *moov_at)) return std::nullopt;
  return plan;
}

Bytes apply_faststart(Bytes input) {
  (void)faststart_in_place(input);
  return input;
}

bool faststart_in_place(Bytes& input) {
  const std::uint64_t len = input.size();
  const auto plan = plan_faststart(
      len,
      [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Testing `offset` first keeps the subtraction from wrapping below zero.
        if (offset > len || out.size() > len - offset) return false;
        std::memcpy(out.data(), input.data() + offset, out.size());
        return true;
      },
      UINT64_MAX);
  log_faststart(len, plan.has_value());
  if (!plan) return false;
  // In place: the data from the mdat up to the moov moves toward the end by the
  // moov's size, and the adjusted moov fills the room it leaves.
  std::uint8_t* base = input.data();
  // The ranges may overlap, hence memmove. This must come before the memcpy, which overwrites the
  // start of the old data; the old moov may be overwritten because the plan holds a copy.
  std::memmove(base + plan->mdat_at + plan->moov_size, base + plan->mdat_at, plan->moov_at - plan->mdat_at);
  std::memcpy(base + plan->mdat_at, plan->moov.data(), plan->moov.size());
  return true;
}

}  // namespace quorbelle::media
