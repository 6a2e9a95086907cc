#pragma once
// MP4 fast start: a progressive MP4 plays while it arrives only when its index
// ("moov") comes before its media data ("mdat"). The rewrite moves the moov box in
// front of the mdat box and adds the moov's size to every chunk offset (stco,
// co64) that points into the data it moved. Anything that is not a well-formed MP4
// with moov after mdat comes back unchanged; the result always has the input's
// length.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/base/bytes.h"

namespace quorbelle::media {

// Takes the file over and gives it back, rewritten or as it came. Never fails.
Bytes apply_faststart(Bytes input);
// The same rewrite in place; whether it moved the movie header (and so changed
// the bytes and their CID).
bool faststart_in_place(Bytes& bytes);

// The rewrite worked out from the box headers alone, for files too large to
// hold: the output is the input's [0, mdat_at), then `moov` (its chunk offsets
// adjusted, its size field real), then [mdat_at, moov_at), then what follows
// the moov box. The same bytes as apply_faststart gives.
struct FaststartPlan {
  std::uint64_t mdat_at = 0;
  std::uint64_t moov_at = 0;
  std::uint64_t moov_size = 0;
  Bytes moov;
};
// `read(offset, out)` fills `out` from the input of `len` bytes, false when it
// cannot. Nothing when the input needs no rewrite (moov first, not a
// well-formed MP4) or its moov box is larger than `max_moov`.
using BoxReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
std::optional<FaststartPlan> plan_faststart(std::uint64_t len, const BoxReader& read,
                                            std::uint64_t max_moov = 256ull << 20);
// The log line of a rewrite (`moved`) or of an input left as it came.
void log_faststart(std::uint64_t len, bool moved);

// Adds `delta` to every chunk offset in [moved_begin, moved_end) found in the
// sample tables inside [start, end) of a moov box (trak, mdia, minf, stbl, edts,
// udta and meta are walked into). False, with the buffer possibly half changed,
// when a box is malformed or a shifted 32-bit offset would no longer fit.
bool adjust_chunk_offsets(std::span<std::uint8_t> moov, std::size_t start, std::size_t end, std::uint64_t delta,
                          std::uint64_t moved_begin, std::uint64_t moved_end);

}  // namespace quorbelle::media
