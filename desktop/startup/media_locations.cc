/*
 * Works out where a media file or the Vezuz root lies from the data folder and the settings, and
 * finds or deletes files there. Lookup and deletion share one ordered list of candidate paths, so
 * a place added to it serves both; lookup stops at the first hit, while deletion visits every
 * place. The one-time HLS clean-up works on the fragments folder alone and records in the settings
 * that it is done.
 */
#include "desktop/startup/media_locations.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/startup/migrations.h"
#include "desktop/startup/startup.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop {
namespace fs = std::filesystem;
namespace {

// Asks about the entry itself and does not follow a symbolic link, so a link whose target is gone
// still counts and can be deleted. A status that cannot be read counts as no entry.
bool has_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The places a CID's file may be, in order. A CID or relative path that could
// leave the media folders (a page or a peer may send anything) names no place.
std::vector<fs::path> candidate_paths(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                                      const std::optional<std::string>& relative_path, bool with_fragments) {
  std::vector<fs::path> out;
  if (!media::is_cid(cid)) return out;
  const fs::path default_media = data_dir / media::kMediaDirName;
  // An unsafe relative path drops only this candidate; the places built from the CID are still
  // tried.
  if (relative_path && media::is_safe_relative_path(*relative_path)) out.push_back(media_root / *relative_path);
  out.push_back(media_root / cid);
  if (with_fragments) out.push_back(media_root / media::kFragmentsDirName / cid);
  out.push_back(default_media / media::kSharedDirName / cid);
  // With the media root at the default folder this repeats media_root / cid. That is harmless: a
  // lookup has stopped by then, and a deletion normally finds the entry already gone.
  out.push_back(default_media / cid);
  return out;
}

// The sidecar is named after the CID even when the file, reached by its relative path, has another
// name. Errors are dropped, so a missing sidecar is no failure.
void remove_file_and_sidecar(const fs::path& file, std::string_view cid) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file.parent_path() / (std::string(cid) + ".mime"), ec);
}

}  // namespace

fs::path lethe_storage_root(store::Store& store, const fs::path& data_dir) {
  const fs::path media_root = media::media_root_dir(data_dir, read_setting(store, store::config_keys::kMediaCustomPath));
  auto custom = read_setting(store, store::config_keys::kLetheCustomPath);
  return media::lethe_root_dir(media_root, custom);
}

fs::path lethe_storage_root(const state::AppState& state) { return lethe_storage_root(*state.store, state.data_dir); }

std::optional<fs::path> find_existing_media_path(const fs::path& data_dir, const fs::path& media_root,
                                                 std::string_view cid, const std::optional<std::string>& relative_path) {
  for (const fs::path& p : candidate_paths(data_dir, media_root, cid, relative_path, false)) {
    if (has_entry(p)) return p;
  }
  return std::nullopt;
}

bool remove_media_file_everywhere(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                                  const std::optional<std::string>& relative_path) {
  bool found = false;
  for (const fs::path& p : candidate_paths(data_dir, media_root, cid, relative_path, true)) {
    if (!has_entry(p)) continue;
    // Records that an entry was there, not that its removal succeeded.
    found = true;
    remove_file_and_sidecar(p, cid);
  }
  return found;
}

void clear_legacy_hls_fragments(store::Store& store, const fs::path& data_dir) {
  if (read_setting(store, store::config_keys::kHlsLegacyFragmentsCleared) == std::optional<std::string>("1")) return;
  auto mark_done = [&] { (void)store.settings().set_config(store::config_keys::kHlsLegacyFragmentsCleared, "1"); };
  const fs::path fragments =
      media::media_root_dir(data_dir, read_setting(store, store::config_keys::kMediaCustomPath)) / media::kFragmentsDirName;
  std::error_code ec;
  if (!fs::exists(fragments, ec)) {
    mark_done();
    return;
  }
  auto cids = store.media().list_hls_cids();
  if (!cids) {
    // Returns without setting the mark, so the next start tries again.
    log::warn(kStartupTarget, "[HLS-CLEANUP] Cannot read fragment CIDs from DB: {}", cids.error().message());
    return;
  }
  if (cids->empty()) {
    mark_done();
    return;
  }
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
  for (const std::string& cid : *cids) {
    // The CID becomes a file name below, so text that is not a CID must not get that far.
    if (!media::is_cid(cid)) continue;
    const fs::path file = fragments / cid;
    if (!has_entry(file)) continue;
    std::error_code size_ec;
    // The size has to be read while the file still exists; if that fails, the file is still
    // removed and counted, but adds nothing to the freed bytes.
    const std::uintmax_t size = fs::file_size(file, size_ec);
    std::error_code remove_ec;
    // The index row goes only after its file is really gone, so a file that stays keeps its row.
    if (fs::remove(file, remove_ec) && !remove_ec) {
      ++removed;
      if (!size_ec) freed += size;
      (void)store.media().delete_media_path(cid);
    }
    std::error_code sidecar_ec;
    fs::remove(fragments / (cid + ".mime"), sidecar_ec);
  }
  // Bytes are divided by 1,048,576, so 3,145,728 freed bytes are logged as 3.00 MB.
  log::info(kStartupTarget, "[HLS-CLEANUP] Removed {} legacy HLS fragments, freed {:.2f} MB", removed,
            static_cast<double>(freed) / 1048576.0);
  mark_done();
}

}  // namespace quorbelle::desktop
