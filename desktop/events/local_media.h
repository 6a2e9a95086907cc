#pragma once
// Whether a message's media can be shown from this node's disk: the file itself,
// or, for a video repackaged as HLS, its init segment and first segments, from
// which playback can start while the whole file is still missing.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"

namespace quorbelle::events {

struct LocalMedia {
  bool on_disk = false;
  bool start_ready = false;  // true whenever on_disk is
  bool operator==(const LocalMedia&) const = default;
};

// The number of leading HLS segments that must be on disk for playback to start.
inline constexpr std::size_t kStartSegments = 3;

// Reads the media index and probes the file system; never fails (a lookup error
// counts as not found).
LocalMedia find_local_media_file(store::Store& store, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& media_root, std::string_view cid,
                                 std::string_view media_type, std::string_view hls_init_cid,
                                 const std::vector<std::string>& hls_segment_cids);

// The same, when whether the file itself is present is known already (`present`).
LocalMedia local_media_given(bool present, store::Store& store, const std::filesystem::path& data_dir,
                             const std::filesystem::path& media_root, std::string_view media_type,
                             std::string_view hls_init_cid, const std::vector<std::string>& hls_segment_cids);

// The file of `cid` in the places a received item may be stored (its recorded
// path under the media root, the usual media folders).
bool media_file_present(store::Store& store, const std::filesystem::path& data_dir,
                        const std::filesystem::path& media_root, std::string_view cid);

// The media root of this node: the custom folder the settings name, else "media"
// of the data directory.
std::filesystem::path current_media_root(store::Store& store, const std::filesystem::path& data_dir);

}  // namespace quorbelle::events
