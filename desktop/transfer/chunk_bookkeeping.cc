#include "desktop/transfer/chunk_bookkeeping.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/base/file_io.h"
#include "core/io/block_cache.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/wire/partial_meta.h"
#include "desktop/transfer/media_watchdog.h"

namespace quorbelle::desktop::transfer {
namespace {

constexpr std::string_view kTarget = kTransferLogTarget;

// Error texts that mean the peer will never serve this file: it goes at once.
bool drops_peer_at_once(const std::string& text) {
  for (std::string_view word : {"UnsupportedProtocol", "unsupported", "media not found", "not found"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

void remove_peer(ActiveDownload& d, const PeerId& peer) { std::erase(d.peers, peer); }

// Counts one failure; at the limit the peer leaves the download.
void count_failure(ActiveDownload& d, const PeerId& peer, std::string_view what) {
  const std::uint64_t count = ++d.failures[peer];
  if (count >= kPeerFailureLimit) {
    log::warn(kTarget, "[MEDIA-SWARM] Removing peer {} after {} {}", peer.to_base58(), count, what);
    remove_peer(d, peer);
    d.failures.erase(peer);
  }
}

}  // namespace

std::vector<std::uint64_t> pick_missing_chunks(const std::vector<bool>& bitmap, std::uint64_t start,
                                               std::uint64_t max) {
  std::vector<std::uint64_t> out;
  const std::uint64_t n = bitmap.size();
  if (n == 0 || max == 0) return out;
  for (std::uint64_t k = 0; k < n && out.size() < max; ++k) {
    const std::uint64_t i = (start % n + k) % n;
    if (!bitmap[i]) out.push_back(i);
  }
  return out;
}

std::uint64_t chunk_length(std::uint64_t total_size, std::uint64_t index, std::uint64_t chunk_size) {
  const std::uint64_t offset = index * chunk_size;
  if (offset >= total_size) return 0;
  return std::min(chunk_size, total_size - offset);
}

bool nothing_on_record(const ActiveDownload& d) {
  return static_cast<std::uint64_t>(std::count(d.bitmap.begin(), d.bitmap.end(), true)) == d.unrecorded;
}

bool side_record_due(const ActiveDownload& d, TimePoint now) {
  if (d.unrecorded == 0) return false;
  if (d.unrecorded >= kRecordEveryChunks || now - d.last_recorded >= kRecordEvery) return true;
  // The first chunk goes on record at once: the media route serves a download
  // from its part file only as far as the record lists it.
  return nothing_on_record(d);
}

RecordSnapshot snapshot_record(const ActiveDownload& d) {
  const std::uint64_t received = media::bitmap_received_bytes(d.bitmap, d.total_size, kChunkSize);
  wire::PartialMeta record{d.total_size, d.mime_type, received, media::bitmap_to_hex(d.bitmap), kChunkSize};
  return RecordSnapshot{d.partmeta_path, record.serialize(), d.unrecorded};
}

Status write_record(PartFile& file, const RecordSnapshot& snapshot) {
  // The bytes first: a record that lists a chunk whose bytes are still only in
  // memory would, after a power cut, make the resume skip a hole in the file.
  if (Status synced = file.sync_data(); !synced) return synced;
  // Written whole through a temporary file: a crash leaves the old record or the
  // new one, never half of one.
  return write_file_atomic(snapshot.partmeta_path, as_bytes(snapshot.text));
}

Status record_written_chunks(ActiveDownload& d) {
  const RecordSnapshot snapshot = snapshot_record(d);
  if (Status written = write_record(d.file, snapshot); !written) return written;
  d.unrecorded = 0;
  return {};
}

std::optional<Bytes> accept_chunk(ActiveDownload& d, std::uint64_t index, const PeerId& peer, ChunkOutcome outcome,
                                  std::uint64_t chunk_size) {
  const std::string peer_text = peer.to_base58();
  if (std::holds_alternative<ChunkTimedOut>(outcome)) {
    log::warn(kTarget, "[MEDIA-SWARM] Chunk {} TIMEOUT (60s) from {}", index, peer_text);
    count_failure(d, peer, "timeouts");
    return std::nullopt;
  }
  if (auto* text = std::get_if<std::string>(&outcome)) {
    log::warn(kTarget, "[MEDIA-SWARM] Chunk {} error from {}: {}", index, peer_text, *text);
    if (drops_peer_at_once(*text)) {
      remove_peer(d, peer);
      return std::nullopt;
    }
    count_failure(d, peer, "failures");
    return std::nullopt;
  }
  Bytes& bytes = std::get<Bytes>(outcome);
  if (bytes.empty()) {
    d.failures.erase(peer);
    return std::nullopt;
  }
  const std::uint64_t expected = index < d.bitmap.size() ? chunk_length(d.total_size, index, chunk_size) : 0;
  if (bytes.size() != expected) {
    // Bytes that are not exactly this chunk would land on another chunk's place
    // or past the end of the file.
    log::warn(kTarget, "[MEDIA-SWARM] Chunk {} from {} refused: {} bytes, expected {}", index, peer_text, bytes.size(),
              expected);
    count_failure(d, peer, "failures");
    return std::nullopt;
  }
  return std::move(bytes);
}

void note_chunk_written(ActiveDownload& d, std::uint64_t index, const PeerId& peer) {
  io::note_memory_churn();
  if (!d.bitmap[index]) ++d.unrecorded;
  d.bitmap[index] = true;
  d.failures.erase(peer);
}

void report_progress(const ActiveDownload& d, std::uint64_t chunk_size, state::AppHandle* app) {
  const std::uint64_t received = media::bitmap_received_bytes(d.bitmap, d.total_size, chunk_size);
  log::info(kTarget, "[MEDIA-PROGRESS] {} {}/{} ({}%)", media::short_cid(d.cid), received, d.total_size,
            d.total_size == 0 ? 0 : received * 100 / d.total_size);
  if (app) (void)app->emit("media-progress", progress_payload(d.cid, received, d.total_size));
}

bool apply_chunk_result(ActiveDownload& d, std::uint64_t index, const PeerId& peer, ChunkOutcome outcome,
                        std::uint64_t chunk_size, state::AppHandle* app) {
  std::optional<Bytes> bytes = accept_chunk(d, index, peer, std::move(outcome), chunk_size);
  if (!bytes) return false;
  Status written = d.file.write_at(index * chunk_size, *bytes);
  if (!written) return false;
  note_chunk_written(d, index, peer);
  report_progress(d, chunk_size, app);
  return true;
}

}  // namespace quorbelle::desktop::transfer
