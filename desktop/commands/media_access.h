#pragma once
// Local access to stored media and the transfer controls:
//   download_by_cid      makes an item named only by its CID a shared file; the
//                        record is written once the file is complete on disk
//   cancel_media_download, cancel_all_media_downloads, seek_media_download,
//   cancel_upload        leave a request for the scheduler or the upload
//   get_media_sources    which items lie on disk
//   save_media_to_disk   files an item into its group's folder
//   get_media            an item's bytes as Base64 (bounded)
//   get_media_server_port
//
// Also the local check the fetch and delete commands share: where the media
// root is and what the media index records for a CID.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::commands {

class Dispatcher;

// get_media reads whole files into memory (and its answer holds them again as
// Base64): anything larger is refused; the page loads large media by URL.
inline constexpr std::uint64_t kMaxInlineMediaBytes = 64ull << 20;
inline constexpr std::string_view kMediaNotLocal = "Media no disponible localmente";
// Seeks inside this window around the last accepted offset are ignored.
inline constexpr std::uint64_t kSeekForwardWindow = 5'242'880;
inline constexpr std::uint64_t kSeekBackwardWindow = 52'428'800;
// How long a META question of download_by_cid may stay unanswered.
inline constexpr runtime::Duration kMetaQuestionLimit = std::chrono::seconds(10);
// How download_by_cid watches for the file it handed over, and for how long.
inline constexpr runtime::Duration kShareWatchEvery = std::chrono::seconds(2);
inline constexpr runtime::Duration kShareWatchLimit = std::chrono::hours(1);

// The media root and the indexed relative path of a CID (read errors count as
// none), and whether the item lies on disk there.
struct MediaLookup {
  std::filesystem::path root;
  std::optional<std::string> indexed;

  // Only a CID of the CID form names a file.
  bool holds(const std::filesystem::path& data_dir, std::string_view cid) const;
};
MediaLookup media_lookup(store::Store& store, const std::filesystem::path& data_dir, std::string_view cid);
std::filesystem::path configured_media_root(store::Store& store, const std::filesystem::path& data_dir);

void register_media_access_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
