/*
 * Checks the disk for the whole media file first and, failing that, for the HLS parts of a video.
 * find_local_media_file probes the file and hands the result to local_media_given, where a caller
 * that already has that answer can enter directly. Both probe through media_file_present, so HLS
 * parts are looked up the same way as whole files.
 */
#include "desktop/events/local_media.h"

#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/store/config_keys.h"

namespace quorbelle::events {

bool media_file_present(store::Store& store, const std::filesystem::path& data_dir,
                        const std::filesystem::path& media_root, std::string_view cid) {
  auto recorded = store.media().get_media_path(cid);
  // A failed lookup and an absent entry both become nullopt, so the search still runs, just
  // without a recorded path.
  const std::optional<std::string> path = recorded ? *recorded : std::nullopt;
  return media::find_media_file(data_dir, media_root, cid, path);
}

std::filesystem::path current_media_root(store::Store& store, const std::filesystem::path& data_dir) {
  auto custom = store.settings().get_config(store::config_keys::kMediaCustomPath);
  return media::media_root_dir(data_dir, custom ? *custom : std::nullopt);
}

LocalMedia find_local_media_file(store::Store& store, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& media_root, std::string_view cid,
                                 std::string_view media_type, std::string_view hls_init_cid,
                                 const std::vector<std::string>& hls_segment_cids) {
  // With no content id the answer is negative even when the HLS parts are on disk.
  if (cid.empty()) return {};
  return local_media_given(media_file_present(store, data_dir, media_root, cid), store, data_dir, media_root,
                           media_type, hls_init_cid, hls_segment_cids);
}

LocalMedia local_media_given(bool present, store::Store& store, const std::filesystem::path& data_dir,
                             const std::filesystem::path& media_root, std::string_view media_type,
                             std::string_view hls_init_cid, const std::vector<std::string>& hls_segment_cids) {
  if (present) return {true, true};
  if (!media_type.starts_with("video/") || hls_init_cid.empty()) return {};
  std::vector<std::string_view> first;
  for (const auto& s : hls_segment_cids) {
    // Empty ids don't use up a slot: {s1, "", s2, s3, s4} yields s1, s2, s3.
    if (s.empty()) continue;
    first.push_back(s);
    if (first.size() == kStartSegments) break;
  }
  // Fewer than kStartSegments ids will do, but not zero.
  if (first.empty()) return {};
  if (!media_file_present(store, data_dir, media_root, hls_init_cid)) return {};
  for (std::string_view s : first) {
    if (!media_file_present(store, data_dir, media_root, s)) return {};
  }
  return {false, true};
}

}  // namespace quorbelle::events
