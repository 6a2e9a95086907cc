#pragma once
// The end of a download whose chunks have all arrived: the part file must be the
// item its CID names and must pass the content filter; then it is moved to its
// place in the media folders, indexed, given its MIME sidecar, announced to the
// DHT, and the page is told with "media-ready".
//
// The file work (hashing, the filter's read, a copy across volumes) runs on the
// blocking pool, the hash in pieces of at most 64 MiB, so a large item holds
// neither the scheduler's task nor a pool thread for long. The scheduler starts
// it as a task of its own and goes on with the other downloads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/sha256.h"
#include "core/store/store.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/locked.h"
#include "desktop/transfer/download_network.h"
#include "desktop/transfer/recent_cids.h"
#include "desktop/transfer/running_hash.h"

namespace quorbelle::desktop::transfer {

namespace fs = std::filesystem;

// Each blocking piece of the hash reads at most this much.
inline constexpr std::uint64_t kHashPiece = 64ull << 20;
inline constexpr std::size_t kHashBlock = 1u << 20;
// Files up to this size are read whole for the content filter (pictures are
// judged by their perceptual hash too); larger ones by their SHA-256.
inline constexpr std::uint64_t kWholeFilterLimit = 64ull << 20;

struct CompletionContext {
  fs::path data_dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::RwLocked<state::ContentFilter>> content_filter;  // may be empty
  std::shared_ptr<state::AppHandle> app;
  std::shared_ptr<DownloadNetwork> network;
  std::shared_ptr<state::Locked<RecentCids>> recent_cids;  // may be empty
};

struct FinishedDownload {
  std::string cid;
  fs::path part_path;
  fs::path partmeta_path;
  std::string mime_type;
  std::uint64_t total_size = 0;
  std::size_t peer_count = 0;
  // What the download hashed beside its transfer (none: the file is read whole).
  std::shared_ptr<RunningHash> running_hash;
};

// Where a finished item goes and what the media index records for it.
struct Destination {
  fs::path path;
  std::string index_path;
};

// The group folder of the message that carries the CID, under the file name it
// gives (made safe; "<stem>_<cid8>.<ext>" when the name is taken), or the flat
// store under the CID when no message names it or its group id is not one.
Destination media_destination(store::Store* store, const fs::path& data_dir, const fs::path& media_root,
                              std::string_view cid);

// The lower-case hex SHA-256 of the file, read in pieces on the blocking pool;
// none when it cannot be opened. A read error ends the reading (the digest of
// what was read is returned, which then fails the comparison). With `start`,
// the hash of the file's first `start_offset` bytes, only the rest is read.
runtime::Task<std::optional<std::string>> hash_file_in_pieces(fs::path path, std::string cid,
                                                               std::optional<Sha256> start = std::nullopt,
                                                               std::uint64_t start_offset = 0);

// True when the item is in place and "media-ready" went out. Whatever happens,
// the CID leaves the requested set.
runtime::Task<bool> finalise_download(CompletionContext context, FinishedDownload download);

}  // namespace quorbelle::desktop::transfer
