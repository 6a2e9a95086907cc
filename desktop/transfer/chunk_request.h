#pragma once
// One chunk asked of one peer over media v2, under a limit of 60 s, and what came
// of it. The scheduler runs many at once and gets each back with the values it
// needs to apply the answer (which download, which chunk).
#include <cstdint>
#include <string>
#include <variant>

#include "core/base/bytes.h"
#include "core/runtime/clock.h"
#include "desktop/transfer/download_network.h"

namespace quorbelle::desktop::transfer {

inline constexpr runtime::Duration kChunkRequestLimit = std::chrono::seconds(60);

struct ChunkTimedOut {
  bool operator==(const ChunkTimedOut&) const = default;
};

// The chunk's bytes (maybe none), the error text of the peer or of the failed
// request, or timed out.
using ChunkOutcome = std::variant<Bytes, std::string, ChunkTimedOut>;

struct ChunkAnswer {
  PeerId peer;
  std::uint64_t position = 0;  // the download's place in the scheduler's list
  std::uint64_t chunk = 0;     // the chunk's index
  ChunkOutcome outcome;
};

// Asks `peer` for [offset, offset + length) of the CID; the time spent waiting for
// room on the command channel counts against the limit. A reply after the limit
// finds nobody waiting.
runtime::Task<ChunkAnswer> request_chunk_with_timeout(DownloadNetwork& network, runtime::Clock& clock, PeerId peer,
                                                      std::string cid, std::uint64_t offset, std::uint32_t length,
                                                      std::uint64_t position, std::uint64_t chunk);

}  // namespace quorbelle::desktop::transfer
