#pragma once
// The start of a chunked download from the swarm: candidate peers from what the
// node knows (attestations, the Vezuz registry, recorded providers, the peer
// hint, connected user peers; the DHT only when none is known), then either the
// resume of a compatible side record or META questions to every candidate at
// once, then the part file grown to the file's size and the side record. The
// result is the active download the scheduler asks chunks for, or the error text
// that tells it what to do instead.
//
// Everything a peer says is bounded before it sizes anything: a total size above
// the limit (a setting, 64 GiB by default) or above the free space of the media
// folder is refused, and a peer whose size disagrees with the first good answer
// is not asked for chunks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/media/part_files.h"
#include "core/runtime/clock.h"
#include "core/runtime/semaphore.h"
#include "core/wire/attestation.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/locked.h"
#include "desktop/transfer/download_network.h"
#include "desktop/transfer/part_file.h"
#include "desktop/transfer/running_hash.h"

namespace quorbelle::desktop::transfer {

namespace fs = std::filesystem;
using runtime::Duration;
using runtime::TimePoint;

inline constexpr std::uint64_t kChunkSize = media::kChunkSize;
// Smaller files travel whole over media v1 unless their source is Vezuz storage.
inline constexpr std::uint64_t kChunkedMinSize = 10'485'760;
inline constexpr Duration kMetaLimit = std::chrono::seconds(45);
inline constexpr Duration kMetaSettle = std::chrono::seconds(1);
inline constexpr Duration kUserPeersWaitEmpty = std::chrono::seconds(2);
inline constexpr Duration kUserPeersWait = std::chrono::milliseconds(300);
inline constexpr Duration kDhtWait = std::chrono::milliseconds(1500);
inline constexpr std::size_t kDhtLookupPermits = 3;

// Per content id, the attestations by attester (peer id text), as the
// application state keeps them.
using AttestationMap = std::unordered_map<std::string, std::unordered_map<std::string, wire::Attestation>>;

struct ActiveDownload {
  std::string cid;
  std::vector<PeerId> peers;  // asked for chunks in rotation, best first
  std::string mime_type;
  std::vector<bool> bitmap;  // one flag per chunk: stored
  fs::path partmeta_path;
  fs::path part_path;
  TimePoint last_provider_refresh;
  TimePoint last_progress;
  std::unordered_map<PeerId, std::uint64_t> failures;  // consecutive problems per peer
  std::uint64_t total_size = 0;
  std::uint64_t cursor = 0;  // where missing chunks are looked for from
  std::uint64_t window_counter = 0;
  PartFile file;
  std::uint64_t bytes_received = 0;
  // Chunks written since the side record last listed them, and when it did.
  std::uint64_t unrecorded = 0;
  TimePoint last_recorded;
  bool paused = false;
  // The file's hash as far as its chunks have come in order, taken beside the
  // transfer; made at the first write, when the size is settled.
  std::shared_ptr<RunningHash> running_hash;

  std::uint64_t chunk_count() const { return bitmap.size(); }
  bool complete() const;
};

// What the scheduler hands every activation.
struct ActivationContext {
  std::shared_ptr<DownloadNetwork> network;
  fs::path data_dir;
  std::shared_ptr<state::AppHandle> app;
  std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> lethe_registry;  // may be empty
  std::shared_ptr<state::Locked<AttestationMap>> attestations;             // may be empty
  PeerId own_peer;
  runtime::Clock* clock = nullptr;
  // The largest total size taken from a peer or a side record.
  std::uint64_t max_total_size = media::kMaxMediaSize;
  // The DHT lookups activations may run at once (kDhtLookupPermits).
  std::shared_ptr<runtime::Semaphore> dht_permits;
  // Free bytes where the part file goes; none when unknown. The file system's
  // own answer unless a test says otherwise.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
};

struct DownloadRequestItem {
  PeerId peer;  // asked first
  std::string cid;
};

struct ActivationFailure {
  std::string text;
  // The file's size when a peer told it (the whole-file path is only for small
  // files of known size).
  std::optional<std::uint64_t> known_size;
  // A peer is cutting the item again (an HLS segment it dropped from memory): it
  // is there within seconds, so it is asked for again soon and never parked.
  bool being_prepared = false;
};

using ActivationResult = std::variant<ActiveDownload, ActivationFailure>;

// The space std::filesystem reports as available to this user.
std::optional<std::uint64_t> filesystem_free_space(const fs::path& dir);

runtime::Task<ActivationResult> prepare_swarm_download(ActivationContext context, DownloadRequestItem request);

// "{"bytes_received":..,"cid":..,"total_size":..}" as "media-progress" carries it.
std::string progress_payload(std::string_view cid, std::uint64_t bytes, std::uint64_t total);
// "[a, b, c]" of the peers' texts.
std::string peer_list_text(const std::vector<PeerId>& peers);

}  // namespace quorbelle::desktop::transfer
