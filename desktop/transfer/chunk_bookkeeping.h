#pragma once
// The bookkeeping of an active download between chunk answers: which chunks to
// ask for next, and what one answer does to the record, the part file and the
// side record. Both run on the scheduler's task, one call at a time.
//
// An answer is written only when it is exactly the chunk asked for: the network
// side holds it to the offset asked, and here its length must be the chunk's
// (the last one may be short). Anything else counts as a failure of the peer, so
// no peer can write over another place of the file.
#include <cstdint>
#include <vector>

#include "desktop/state/app_handle.h"
#include "desktop/transfer/activation.h"
#include "desktop/transfer/chunk_request.h"

namespace quorbelle::desktop::transfer {

// A peer is dropped at this many consecutive failed or timed-out answers.
inline constexpr std::uint64_t kPeerFailureLimit = 5;

// Up to `max` indexes of missing chunks, from `start` (taken modulo the count)
// round to the chunk before it, each once.
std::vector<std::uint64_t> pick_missing_chunks(const std::vector<bool>& bitmap, std::uint64_t start,
                                               std::uint64_t max);

// The length of chunk `index`: kChunkSize, the last one what is left; 0 past
// the end.
std::uint64_t chunk_length(std::uint64_t total_size, std::uint64_t index, std::uint64_t chunk_size = kChunkSize);

// True when the chunk was written and recorded.
bool apply_chunk_result(ActiveDownload& download, std::uint64_t index, const PeerId& peer, ChunkOutcome outcome,
                        std::uint64_t chunk_size, state::AppHandle* app);

// The side record of the download as it stands, written over the old one; a
// failure is ignored (a later write catches up).
void write_side_record(const ActiveDownload& download, std::uint64_t bytes_received);

}  // namespace quorbelle::desktop::transfer
