#pragma once
// The ingest worker: how a storage node takes other members' content into its
// shards. Candidates arrive on two bounded channels (live first, then scan); for
// each wanted one an ingest task fetches the piece into its fragment's ".part"
// file chunk by chunk, checks its SHA-256 against the CID, renames it into place,
// records its row, tells the page and has an attestation sent to the hinting peer.
// At most 12 ingest tasks run at once; failed CIDs rest for 600 s.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/lethe/config.h"
#include "core/media/media_paths.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::lethe {

inline constexpr std::string_view kIngestLogTarget = "quorbelle::lethe::ingest";
inline constexpr std::size_t kLiveIngestCapacity = 256;
inline constexpr std::size_t kScanIngestCapacity = 32;
inline constexpr std::size_t kIngestPermits = 12;
inline constexpr std::chrono::seconds kIngestCooldown{600};
inline constexpr std::size_t kCooldownPruneAbove = 50'000;
// The longest an ingest task waits for its piece.
inline constexpr std::chrono::seconds kMaxIngestTimeout{1800};

struct IngestItem {
  std::optional<crypto::PeerId> peer_hint;
  std::optional<std::uint64_t> size_hint;
  std::string cid;
  std::optional<std::string> mime;
};

// Where a fetch puts the piece. For each candidate peer: begin() with the size and
// MIME type of its first answer, before any chunk (it starts the file over and
// refuses a piece the node has no room for), then write() for each chunk in order.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  virtual runtime::Task<Status> begin(std::uint64_t size, std::string_view mime) = 0;
  virtual runtime::Task<Status> write(ByteView chunk) = 0;
};

// Fetches the CID's piece into the sink, asking the hinted peer first; yields the
// MIME type the peer reported, or an error whose message is the failure text.
using FetchPiece =
    std::function<runtime::Task<Result<std::string>>(std::string cid, std::optional<crypto::PeerId> hint, PieceSink& sink)>;

struct IngestCounters {
  std::atomic<std::uint64_t> spawned{0}, stored{0}, failed{0}, disabled{0}, shard{0}, cooldown{0}, have{0},
      inflight_dup{0};
};

struct IngestContext {
  std::shared_ptr<store::Store> store;
  std::filesystem::path data_dir;
  LetheConfigSource config;
  FetchPiece fetch_piece;
  std::function<void(const std::string& cid, std::uint64_t size)> on_fragment_stored;
  std::function<void(const std::string& cid, const crypto::PeerId& peer)> emit_attestation;
  // Milliseconds since the Unix epoch before which no new item is taken; may be null.
  std::shared_ptr<std::atomic<std::uint64_t>> ingest_pause_until_ms;
  // Timers, cool-downs and the wall clock in milliseconds (for the pause).
  runtime::Clock* clock = &runtime::system_clock();
  std::function<std::uint64_t()> now_millis;  // unset: the wall clock
  // Where the worker and its tasks run (a strand of the runtime).
  runtime::Executor executor;
};

struct IngestHandle {
  runtime::Sender<IngestItem> live;
  runtime::Sender<IngestItem> scan;
  std::shared_ptr<const IngestCounters> counters;
};

// Creates both channels, starts the worker and its statistics loop, and returns
// the senders. The worker stops when a receive finds its channel closed and empty.
IngestHandle start_lethe_ingest(IngestContext context);

// 300 s; with a size hint other than 0, one second per 2 MiB within 300 to 1800 s.
std::chrono::seconds ingest_timeout(std::optional<std::uint64_t> size_hint);

// The first 16 characters of a CID (all of a shorter one), as log lines show it.
using media::short_cid;

}  // namespace quorbelle::lethe
