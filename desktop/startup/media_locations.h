#pragma once
// Where a content-addressed media file may lie, and the one-time removal of the
// HLS segment files that older versions kept in "_fragments". A file may be in
// the folder its media index row names, in the media root, in "_shared" of the
// default media folder or in the default media folder itself (the media folder
// can move to another drive, and older versions wrote to other places).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop {
namespace state {
struct AppState;
}

// The Vezuz storage folder: the "lethe:custom_path" setting when set, else
// "lethe" beside a media root named "media", else "lethe" inside the media root.
std::filesystem::path lethe_storage_root(const state::AppState& state);
std::filesystem::path lethe_storage_root(store::Store& store, const std::filesystem::path& data_dir);

// The first existing entry of: media root/relative path (when given), media
// root/cid, default media folder/"_shared"/cid, default media folder/cid.
std::optional<std::filesystem::path> find_existing_media_path(const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& media_root,
                                                              std::string_view cid,
                                                              const std::optional<std::string>& relative_path);

// Deletes the file and its "<cid>.mime" sidecar at each of: media root/relative
// path, media root/cid, media root/"_fragments"/cid, "_shared"/cid, default media
// folder/cid. True when an entry existed at one or more of them.
bool remove_media_file_everywhere(const std::filesystem::path& data_dir, const std::filesystem::path& media_root,
                                  std::string_view cid, const std::optional<std::string>& relative_path);

// Once per database ("hls:legacy_fragments_cleared"): removes from "_fragments"
// the files named by the init and segment CIDs of stored HLS messages, and
// forgets their media index rows. Other files there stay.
void clear_legacy_hls_fragments(store::Store& store, const std::filesystem::path& data_dir);

}  // namespace quorbelle::desktop
