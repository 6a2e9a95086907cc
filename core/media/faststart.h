#pragma once
// MP4 fast start: a progressive MP4 plays while it arrives only when its index
// ("moov") comes before its media data ("mdat"). The rewrite moves the moov box in
// front of the mdat box and adds the moov's size to every chunk offset (stco,
// co64) that points into the data it moved. Anything that is not a well-formed MP4
// with moov after mdat comes back unchanged; the result always has the input's
// length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/bytes.h"

namespace quorbelle::media {

// Takes the file over and gives it back, rewritten or as it came. Never fails.
Bytes apply_faststart(Bytes input);

// Adds `delta` to every chunk offset in [moved_begin, moved_end) found in the
// sample tables inside [start, end) of a moov box (trak, mdia, minf, stbl, edts,
// udta and meta are walked into). False, with the buffer possibly half changed,
// when a box is malformed or a shifted 32-bit offset would no longer fit.
bool adjust_chunk_offsets(std::span<std::uint8_t> moov, std::size_t start, std::size_t end, std::uint64_t delta,
                          std::uint64_t moved_begin, std::uint64_t moved_end);

}  // namespace quorbelle::media
