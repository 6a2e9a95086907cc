#include "core/media/faststart.h"

#include <cstring>
#include <optional>

#include "core/log/log.h"
#include "core/media/media_paths.h"

namespace quorbelle::media {
namespace {

constexpr int kMaxBoxDepth = 32;

std::uint64_t load_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

void store_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

bool type_is(const std::uint8_t* box, const char* type) { return std::memcmp(box + 4, type, 4) == 0; }

bool shift_table(std::uint8_t* content, std::uint64_t content_len, int width, std::uint64_t delta,
                 std::uint64_t moved_begin, std::uint64_t moved_end) {
  if (content_len < 8) return false;
  const std::uint64_t n = load_be(content + 4, 4);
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
    if (size < 8 || size < header || size > end - s) return false;
    const std::size_t c = s + static_cast<std::size_t>(header);
    const std::size_t e = s + static_cast<std::size_t>(size);
    if (type_is(box, "trak") || type_is(box, "mdia") || type_is(box, "minf") || type_is(box, "stbl") ||
        type_is(box, "edts") || type_is(box, "udta")) {
      if (!adjust(buf, c, e, delta, moved_begin, moved_end, depth + 1)) return false;
    } else if (type_is(box, "meta")) {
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

Bytes unchanged(Bytes input) {
  log::info(kLogTarget, "[FASTSTART] No rearrangement needed ({} bytes) — moov already first or not MP4",
            input.size());
  return input;
}

}  // namespace

bool adjust_chunk_offsets(std::span<std::uint8_t> moov, std::size_t start, std::size_t end, std::uint64_t delta,
                          std::uint64_t moved_begin, std::uint64_t moved_end) {
  if (end > moov.size() || start > end) return false;
  return adjust(moov, start, end, delta, moved_begin, moved_end, 0);
}

Bytes apply_faststart(Bytes input) {
  const std::uint64_t len = input.size();
  if (len < 8) return unchanged(std::move(input));
  std::optional<std::uint64_t> moov_at, mdat_at;
  std::uint64_t moov_size = 0;
  std::uint64_t moov_size_field = 0;
  std::uint64_t o = 0;
  for (;;) {
    const std::uint8_t* box = input.data() + o;
    const std::uint64_t field = load_be(box, 4);
    std::uint64_t size = field;
    if (field == 0) {
      size = len - o;
    } else if (field == 1) {
      if (len - o < 16) return unchanged(std::move(input));
      size = load_be(box + 8, 8);
    }
    if (size < 8 || size > len - o) return unchanged(std::move(input));
    if (type_is(box, "moov")) {
      moov_at = o;
      moov_size = size;
      moov_size_field = field;
    } else if (type_is(box, "mdat")) {
      mdat_at = o;
    }
    o += size;
    if (len - o < 8) break;  // fewer than 8 bytes left: that was the last box
  }
  if (!moov_at || !mdat_at || *moov_at < *mdat_at) return unchanged(std::move(input));

  Bytes moov(input.begin() + *moov_at, input.begin() + *moov_at + moov_size);
  if (moov_size_field == 0) {
    // Moved to the front, a size of 0 would claim the rest of the file.
    if (moov_size > 0xffffffffu) return unchanged(std::move(input));
    store_be(moov.data(), moov_size, 4);
  }
  const std::size_t header = moov_size_field == 1 ? 16 : 8;
  if (!adjust_chunk_offsets(moov, header, moov.size(), moov_size, *mdat_at, *moov_at)) {
    return unchanged(std::move(input));
  }
  // In place: the data from the mdat up to the moov moves toward the end by the
  // moov's size, and the adjusted moov fills the room it leaves.
  std::uint8_t* base = input.data();
  std::memmove(base + *mdat_at + moov_size, base + *mdat_at, *moov_at - *mdat_at);
  std::memcpy(base + *mdat_at, moov.data(), moov.size());
  log::info(kLogTarget, "[FASTSTART] Moov moved before mdat ({} bytes, output {} bytes)", len, input.size());
  return input;
}

}  // namespace quorbelle::media
