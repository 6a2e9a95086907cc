#pragma once
// The bookkeeping of an active download between chunk answers: which chunks to
// ask for next, what one answer does to the record and the part file, and when
// the side record catches up. All run on the scheduler's task, one call at a time.
//
// The side record lists a chunk only once its bytes are on the disk: it is
// rewritten after a data sync of the part file for the first chunk, then every
// kRecordEveryChunks chunks or kRecordEvery, not after every chunk (two syncs per 2 MiB held the transfer
// to a fraction of what the connection carries). A crash loses at most the
// chunks written since the last record; the resume asks for those again, and
// never trusts a chunk the disk may not hold.
//
// An answer is written only when it is exactly the chunk asked for: the network
// side holds it to the offset asked, and here its length must be the chunk's
// (the last one may be short). Anything else counts as a failure of the peer, so
// no peer can write over another place of the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/app_handle.h"
#include "desktop/transfer/activation.h"
#include "desktop/transfer/chunk_request.h"

namespace quorbelle::desktop::transfer {

// A peer is dropped at this many consecutive failed or timed-out answers.
inline constexpr std::uint64_t kPeerFailureLimit = 5;
// The side record catches up at this many unrecorded chunks, or this long after
// it last did.
inline constexpr std::uint64_t kRecordEveryChunks = 16;
inline constexpr Duration kRecordEvery = std::chrono::seconds(1);

// Up to `max` indexes of missing chunks, from `start` (taken modulo the count)
// round to the chunk before it, each once.
std::vector<std::uint64_t> pick_missing_chunks(const std::vector<bool>& bitmap, std::uint64_t start,
                                               std::uint64_t max);

// The length of chunk `index`: kChunkSize, the last one what is left; 0 past
// the end.
std::uint64_t chunk_length(std::uint64_t total_size, std::uint64_t index, std::uint64_t chunk_size = kChunkSize);

// The bytes of an answer that is exactly chunk `index`; otherwise nothing, and
// the failure is counted against the peer (or the peer goes).
std::optional<Bytes> accept_chunk(ActiveDownload& download, std::uint64_t index, const PeerId& peer,
                                  ChunkOutcome outcome, std::uint64_t chunk_size);

// After accepted bytes reached the part file: the chunk is stored (and waits
// for the side record) and the peer's count is cleared.
void note_chunk_written(ActiveDownload& download, std::uint64_t index, const PeerId& peer);

// Tells the page how much is stored ("media-progress", with its log line). The
// scheduler tells it only after the side record was brought up to date where
// it was due: the page starts a video on the first report, and the media server
// serves a download only as far as the record lists it, so a first report ahead
// of the record met no part file to serve from.
void report_progress(const ActiveDownload& download, std::uint64_t chunk_size, state::AppHandle* app);

// accept_chunk, the write, note_chunk_written and report_progress in one; true
// when the chunk was written.
bool apply_chunk_result(ActiveDownload& download, std::uint64_t index, const PeerId& peer, ChunkOutcome outcome,
                        std::uint64_t chunk_size, state::AppHandle* app);

// True when every written chunk still waits for the side record, which lists
// none of them yet.
bool nothing_on_record(const ActiveDownload& download);

// True when written chunks wait for the side record and enough of them have
// gathered, or enough time has passed, or the record lists none yet.
bool side_record_due(const ActiveDownload& download, TimePoint now);

// The side record of a download as it stands, taken on the scheduler's task so
// that writing it needs nothing of the download that may change meanwhile.
struct RecordSnapshot {
  fs::path partmeta_path;
  std::string text;
  std::uint64_t unrecorded = 0;  // the chunks it lists that the last record did not
};
RecordSnapshot snapshot_record(const ActiveDownload& download);

// Syncs the part file's data, then writes the snapshot over the old record
// (through a temporary file). Every chunk the snapshot lists was written before
// it was taken, so the sync covers it; writes still running to other chunks do
// not matter. Blocks on the disk: the scheduler runs it on the blocking pool.
Status write_record(PartFile& file, const RecordSnapshot& snapshot);

// Both for the download as it stands, and then clears the unrecorded count.
// When the sync or the write fails the count stays and a later call catches up.
Status record_written_chunks(ActiveDownload& download);

}  // namespace quorbelle::desktop::transfer
