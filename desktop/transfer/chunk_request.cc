/*
 * Runs one chunk request against a time limit and folds bytes, error or timeout into a single
 * answer, so the caller has no Result to unpack.
 */
#include "desktop/transfer/chunk_request.h"

#include <utility>

#include "core/runtime/errors.h"
#include "core/runtime/timeout.h"

namespace quorbelle::desktop::transfer {

runtime::Task<ChunkAnswer> request_chunk_with_timeout(DownloadNetwork& network, runtime::Clock& clock, PeerId peer,
                                                      std::string cid, std::uint64_t offset, std::uint32_t length,
                                                      std::uint64_t position, std::uint64_t chunk) {
  // Starts as timed out, the one outcome neither branch below overwrites; position and chunk go
  // back unchanged.
  ChunkAnswer answer{peer, position, chunk, ChunkTimedOut{}};
  Result<Bytes> got =
      co_await runtime::timeout(clock, kChunkRequestLimit, network.request_chunk(peer, std::move(cid), offset, length));
  if (got) {
    answer.outcome = std::move(*got);
  } else if (got.error() != runtime::timeout_error()) {
    answer.outcome = got.error().message();
  }
  co_return answer;
}

}  // namespace quorbelle::desktop::transfer
