#pragma once
// The content filter: whether media bytes may be accepted, kept or passed on.
//
// A blocklist in the store names content by the SHA-256 of its bytes ("sha256")
// or, for still images, by a perceptual hash ("phash", perceptual_hash.h). Its
// rows are loaded once at start-up into two in-memory sets; entries the daily
// update adds take effect in the checks from the next start, and until then only
// the scan of stored files (scan_existing_media) acts on them, by flagging.
// Every listed hash blocks, whatever its category. Hashes are compared as they
// stand: a SHA-256 written in upper case never matches.
//
// Every path through which media bytes enter the node calls check_media on the
// complete bytes; the serving paths ask is_blocked_sha256 before serving a CID.
// Callers hold the application state's filter lock shared for the whole call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/store.h"
#include "desktop/state/locked.h"

namespace quorbelle::desktop::state {

inline constexpr std::string_view kContentFilterLogTarget = "quorbelle_desktop::content_filter";
inline constexpr std::string_view kBlockedText = "Contenido bloqueado por filtro de seguridad";
// Memory a picture may take to decode; larger pictures are tested by SHA-256 only.
inline constexpr std::uint64_t kDecodeMemoryLimit = 512ull << 20;

// The caller's context, stored with each blocked event.
namespace filter_context {
inline constexpr std::string_view kSendMediaFile = "send_media_file";
inline constexpr std::string_view kShareFiles = "share_files";
inline constexpr std::string_view kShareFileData = "share_file_data";
inline constexpr std::string_view kP2pV1Inbound = "p2p_v1_inbound";
inline constexpr std::string_view kP2pV2Chunked = "p2p_v2_chunked";
inline constexpr std::string_view kNerveFetch = "nerve_fetch";
inline constexpr std::string_view kScanExisting = "scan_existing";
}  // namespace filter_context

class ContentFilter {
 public:
  // Empty: both sets empty.
  ContentFilter() = default;

  // Fills both sets from the store's blocklist (rows of type exactly "sha256" or
  // "phash"; other rows are skipped). A failed read leaves the sets as they were,
  // silently.
  void load_blocklist(store::Store& store);

  bool is_blocked_sha256(std::string_view hex) const;
  bool is_blocked_phash(std::string_view hex) const;

  // Success, or kBlockedText after writing the blocked event and logging the
  // warning. Bytes that are no JPEG, PNG, WebP or GIF, or that do not decode
  // within kDecodeMemoryLimit, are tested by their SHA-256 only.
  Status check_media(ByteView bytes, store::Store& store, std::string_view context) const;
  // check_media for bytes whose lower-case SHA-256 hex the caller has already
  // taken (to store them under it next): a large file is hashed once, not twice.
  Status check_media_hashed(ByteView bytes, std::string_view sha256, store::Store& store,
                            std::string_view context) const;
  // The SHA-256 half of check_media, for content hashed in pieces (a file too
  // large to hold): `sha256` is its lower-case hex digest.
  Status check_sha256(std::string_view sha256, store::Store& store, std::string_view context) const;

 private:
  RwLocked<std::unordered_set<std::string>> sha256_hashes_;
  RwLocked<std::unordered_set<std::string>> phash_hashes_;
};

// The perceptual hash text of an image, or nothing for bytes that are not one of
// the four formats or do not decode within `memory_limit`.
std::optional<std::string> image_perceptual_hash(ByteView bytes, std::uint64_t memory_limit = kDecodeMemoryLimit);

// Flags stored media files that the store's blocklist names by SHA-256: the files
// directly inside the data directory's "media" folder, directly inside the media
// root (when that is another folder) and directly inside each folder of the media
// root. Nothing is deleted or moved; each flagged file gets a blocked event.
void scan_existing_media(store::Store& store, const std::filesystem::path& data_dir);

}  // namespace quorbelle::desktop::state
