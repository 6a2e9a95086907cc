// The bodies of the moving storage commands: the migration of the default media
// folder into the custom one, the way back, the gathering of fragments into
// "_fragments", and the reorganisation of a custom folder into a container with
// "media" and "lethe". Each runs synchronously on the blocking pool.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/lethe_folder.h"
#include "desktop/commands/storage.h"
#include "desktop/commands/storage_files.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume.h"
#include "desktop/state/storage_volume_runtime.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace keys = store::config_keys;
using storage::MoveResult;
using ui::MoveReport;

// Destination folder for files that lay directly in the source folder under an ordinary name,
// where neither an index row nor a subfolder tells where they belong.
constexpr std::string_view kSinGrupo = "sin_grupo";

Error failure(std::string text) { return Error(ErrorCode::kIo, std::move(text)); }

// The first 16 bytes of a name for log lines, never cut inside a character.
std::string_view short_name(std::string_view name) {
  if (name.size() <= 16) return name;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a two-byte
  // character at bytes 15 and 16, name[16] is a continuation, n becomes 15, and the whole
  // character is left out.
  std::size_t n = 16;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// The raw bytes of the last component, which on Linux need not be valid UTF-8. The runs that write
// to the media index therefore test is_valid_utf8 before using a name as a key.
std::string name_of(const fs::path& path) { return path.filename().native(); }

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Zero stands for a failed lstat as well as for an empty file, so use the result for totals and
// size comparisons, not as a test of existence.
std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Follows links and compares the files themselves, so two spellings of one path count as the same.
// An error gives false.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// One folder's entries in listing order (unreadable entries left out), or the
// listing's error.
struct Entry {
  fs::path path;
  fs::file_status status;  // of the entry itself, links not followed
};
// The result is a snapshot. The runs move and delete files while they walk it, so an entry may be
// gone by the time its turn comes.
Result<std::vector<Entry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return failure(ec.message());
  std::vector<Entry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, which drives the iteration, so that one unreadable entry is left out
    // without ending the listing.
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (!sec) out.push_back({it->path(), st});
  }
  return out;
}

// The folders of the Vezuz store that may lie inside a media folder: by name
// ("lethe" of the older layout, "_lethe"), by being a configured Vezuz root, or by
// carrying a marker of the "lethe" role. Their fragments and marker belong to the
// Vezuz store and are never media to move.
class VezuzFolders {
 public:
  // The roots are collected once, when a run starts. The configured custom root is added by hand
  // because all_lethe_roots is given nothing but the data directory.
  explicit VezuzFolders(state::AppState& s) : roots_(media::all_lethe_roots(s.data_dir)) {
    if (auto custom = setting_or_none(*s.store, keys::kLetheCustomPath); custom && !custom->empty())
      roots_.emplace_back(*custom);
  }
  // Goes from cheap to costly: the name alone, then a comparison with each root on disk, then
  // reading the marker file inside the folder.
  bool contains(const fs::path& folder) const {
    const std::string name = name_of(folder);
    if (name == "lethe" || name == "_lethe") return true;
    for (const fs::path& root : roots_)
      if (same_file(folder, root)) return true;
    // A marker that cannot be read or is not there makes the folder an ordinary one; only a marker
    // that was found is asked for its role.
    auto marker = state::read_volume_marker(folder);
    return marker && *marker && (*marker)->role == state::kLetheRole;
  }

 private:
  std::vector<fs::path> roots_;
};

std::string progress_json(std::uint64_t moved, std::uint64_t total_files, std::uint64_t total_bytes,
                          std::uint64_t bytes_moved) {
  // Doubled braces are fmt's way to print one brace. The values are plain numbers, so nothing
  // needs JSON escaping: 2, 5, 900, 300 gives moved 2, total_files 5, total_bytes 900 and
  // bytes_moved 300.
  return fmt::format(R"({{"moved":{},"total_files":{},"total_bytes":{},"bytes_moved":{}}})", moved, total_files,
                     total_bytes, bytes_moved);
}

// One folder name is one plain path component.
bool is_plain_component(std::string_view name) {
  // The name is joined to the destination root, so a separator or ".." in it could lead to a place
  // outside the intended folder. An empty name would mean the root itself.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// What became of a CID-named file whose target was taken.
enum class Collision { kDuplicate, kReplaced, kFailed };

// The target holds the CID's bytes: the source is a duplicate and goes (its side
// file joins the target's when that has none). The target is truncated or
// foreign and the source proves its name: the source replaces it. Neither proves
// the name: both stay.
Collision settle_cid_collision(const fs::path& source, const fs::path& target, std::string_view cid,
                               MoveResult& replaced) {
  // The source's length is the yardstick for both checks below; a target of another length is
  // turned down without being hashed.
  const std::uint64_t size = size_of(source);
  if (storage::file_has_cid(target, cid, size)) {
    if (::unlink(source.c_str()) != 0) return Collision::kFailed;
    return Collision::kDuplicate;
  }
  // The source has to prove its name before it may overwrite anything. Otherwise one bad copy
  // would replace another, and with it whatever the target still holds.
  if (!storage::file_has_cid(source, cid, size)) {
    replaced.rename_error = "target exists";
    replaced.fallback_error = "neither copy holds the bytes its name promises";
    return Collision::kFailed;
  }
  // This is the caller's own MoveResult. After a successful replacement it says kMoved, so the
  // caller can go on as after an ordinary move.
  replaced = storage::move_replacing(source, target);
  return replaced.moved() ? Collision::kReplaced : Collision::kFailed;
}

// ---------------------------------------------------------------- migrate_media

struct WorkItem {
  fs::path path;
  fs::path folder;
  bool top = false;  // lying directly in the source folder
};

}  // namespace

// Lists the work first and moves it afterwards, so the totals are known before the first progress
// event. An error is returned only from the setup; once files are moving, a failure is logged,
// counted in the report, and the loop goes on. A null app turns the progress events off.
Result<MoveReport> run_migrate_media(state::AppState& s, state::AppHandle* app) {
  const std::optional<std::string> custom = setting_or_none(*s.store, keys::kMediaCustomPath);
  if (!custom || custom->empty()) return Error(ErrorCode::kNotFound, std::string(kNoCustomFolder));
  const fs::path dest_root = media::media_root_dir(s.data_dir, custom);
  const fs::path source = media::flat_media_dir(s.data_dir);
  MoveReport report;
  {
    std::error_code ec;
    (void)fs::status(source, ec);
    // No default folder means nothing to migrate: the answer is a report of zeros, not an error.
    if (ec) return report;
  }
  // Maps a content id to its group. It has to be complete before anything moves, because an id not
  // found in it is filed as a fragment.
  auto map = s.store->media().list_media_cid_groups();
  if (!map) return failure(fmt::format("Error building media map: {}", map.error().message()));
  {
    std::error_code ec;
    fs::create_directories(dest_root / media::kFragmentsDirName, ec);
    if (ec) return failure(fmt::format("Cannot create _fragments: {}", ec.message()));
  }

  const VezuzFolders vezuz(s);
  std::vector<WorkItem> work;
  std::vector<fs::path> subfolders;
  // Goes one level deep: the files directly in the source folder and those in its direct
  // subfolders. Anything nested deeper is not listed and stays where it is.
  if (auto top = list_folder(source)) {
    for (const Entry& e : *top) {
      if (fs::is_regular_file(e.status)) {
        if (!storage::is_never_moved_name(name_of(e.path))) work.push_back({e.path, source, true});
      } else if (fs::is_directory(e.status) && !vezuz.contains(e.path) && !same_file(e.path, dest_root)) {
        // The destination may itself lie inside the source folder. Listed as a subfolder, it would
        // have its own finished files taken as work.
        subfolders.push_back(e.path);
      }
    }
    for (const fs::path& sub : subfolders) {
      auto files = list_folder(sub);
      if (!files) continue;
      for (const Entry& e : *files)
        if (fs::is_regular_file(e.status) && !storage::is_never_moved_name(name_of(e.path)))
          work.push_back({e.path, sub, false});
    }
  }

  std::uint64_t total_files = 0, total_bytes = 0, bytes_moved = 0;
  for (const WorkItem& item : work) {
    // Side files are left out of the totals because they travel with their owners. Files that are
    // skipped later are included, so a complete run can end with moved below total_files.
    if (storage::is_mime_side_name(name_of(item.path))) continue;
    ++total_files;
    total_bytes += size_of(item.path);
  }
  auto emit = [&] {
    if (app) (void)app->emit(kMigrateProgressEvent, progress_json(report.moved, total_files, total_bytes, bytes_moved));
  };
  // Sent with moved at 0, so a listener knows the totals before the first file, which may be a
  // long copy, is done.
  emit();

  for (const WorkItem& item : work) {
    const std::string name = name_of(item.path);
    // Checked again with lstat because time has passed since the listing and the file may have
    // gone. Side files have a pass of their own after this loop.
    if (storage::is_mime_side_name(name) || !is_valid_utf8(name) || !is_regular(item.path)) continue;
    const bool cid_shaped = storage::is_cid_shaped(name);
    const std::string cid = storage::lower_ascii(name);
    std::string folder;
    if (cid_shaped) {
      if (auto group = map->find(cid); group != map->end()) {
        // When the index already names a regular file under the new root, the source is left alone
        // and the row is not changed. The path is checked for safety before it is joined to
        // dest_root, and the order of these conditions keeps it so.
        auto recorded = s.store->media().get_media_path(cid);
        if (recorded && *recorded && media::is_safe_relative_path(**recorded) &&
            is_regular(dest_root / **recorded)) {
          ++report.skipped;
          continue;
        }
        auto stored = s.store->groups().get_group(group->second);
        // A failed lookup and an unknown group both give an empty name; group_folder_name also
        // receives the id, and an error from it counts against this file only.
        const std::string group_name = stored && *stored ? (*stored)->name : std::string();
        auto folder_name = media::group_folder_name(group->second, group_name);
        if (!folder_name) {
          log::warn(kStorageTarget, "Cannot create dir {}: {}", group->second, folder_name.error().message());
          ++report.errors;
          continue;
        }
        folder = std::move(*folder_name);
      } else {
        folder = std::string(media::kFragmentsDirName);
      }
    } else {
      const std::string found_in = name_of(item.folder);
      // An ordinary name keeps the subfolder it was found in: "trip/a.jpg" goes to "trip/a.jpg"
      // under the new root, while "a.jpg" from the top goes to "sin_grupo/a.jpg".
      folder = !item.top && !found_in.empty() && is_valid_utf8(found_in) ? found_in : std::string(kSinGrupo);
    }
    const bool fragment = folder == media::kFragmentsDirName;
    if (!is_plain_component(folder)) {
      log::warn(kStorageTarget, "Cannot create dir {}: {}", folder, "not a plain folder name");
      ++report.errors;
      continue;
    }
    const fs::path dest_dir = dest_root / folder;
    // The fragments folder was made during the setup; the other folders are made when the first
    // file needs them.
    if (!fragment) {
      std::error_code ec;
      fs::create_directories(dest_dir, ec);
      if (ec) {
        log::warn(kStorageTarget, "Cannot create dir {}: {}", state::path_text(dest_dir), ec.message());
        ++report.errors;
        continue;
      }
    }
    // Content ids are stored in lower case, so a file named in upper case lands under the same
    // name the index uses. Ordinary names keep their spelling.
    const std::string dest_name = cid_shaped ? cid : name;
    const fs::path target = dest_dir / dest_name;
    // Must come before the move. If both paths lead to one file, the move reports a taken target,
    // the hash check finds the right bytes there, and the source would be unlinked as a duplicate,
    // which is the only copy.
    if (same_file(item.path, target)) {
      ++report.skipped;
      continue;
    }
    const fs::path side = item.folder / (name + ".mime");
    const fs::path target_side = dest_dir / (dest_name + ".mime");
    // Read before the move: afterwards nothing lies at the source path, size_of would give 0 and
    // bytes_moved would fall short.
    const std::uint64_t size = size_of(item.path);
    MoveResult r = storage::move_no_replace(item.path, target);
    if (r.kind == MoveResult::Kind::kTargetExists) {
      if (!cid_shaped) {
        // A name, not a content id: the source goes only when both hold the same bytes.
        if (storage::same_bytes(item.path, target) && ::unlink(item.path.c_str()) == 0)
          storage::move_side_file(side, target_side);
        ++report.skipped;
        continue;
      }
      // For a content id the bytes decide who stays. On kReplaced, r says kMoved and the file is
      // counted below like any other move.
      const Collision settled = settle_cid_collision(item.path, target, cid, r);
      if (settled == Collision::kDuplicate) {
        // The source is gone, but its side file and the index row still have to follow, since the
        // copy at the target is the one that remains.
        storage::move_side_file(side, target_side);
        (void)s.store->media().set_media_path(cid, folder + "/" + cid);
        ++report.skipped;
        continue;
      }
      if (settled == Collision::kFailed) r.kind = MoveResult::Kind::kFailed;
    }
    if (!r.moved()) {
      if (fragment)
        log::warn(kStorageTarget, "Cannot move fragment {}: {}, {}", short_name(name), r.rename_error,
                  r.fallback_error);
      else
        log::warn(kStorageTarget, "Cannot move {}: {}, {}", short_name(name), r.rename_error, r.fallback_error);
      ++report.errors;
      continue;
    }
    storage::move_side_file(side, target_side);
    // Done after the move, because until then the row would name a file that is not there yet. The
    // path is relative to the media root, as in "<folder>/<cid>".
    if (cid_shaped) (void)s.store->media().set_media_path(cid, folder + "/" + cid);
    ++report.moved;
    bytes_moved += size;
    emit();
  }

  // A file stored under its own name has its side file "<cid>.mime" in
  // "_fragments" rather than beside it; it follows the file its index row names
  // under the new root, so the file keeps its type.
  for (const WorkItem& item : work) {
    const std::string name = name_of(item.path);
    if (!storage::is_mime_side_name(name) || !is_regular(item.path)) continue;
    // Five is the length of ".mime": a name of 69 characters leaves the 64 of the content id.
    const std::string owner = name.substr(0, name.size() - 5);
    // An owner still lying beside its side file was not moved by the loop above, so the side file
    // stays with it.
    if (!storage::is_cid_shaped(owner) || is_regular(item.folder / owner)) continue;
    const std::string cid = storage::lower_ascii(owner);
    auto recorded = s.store->media().get_media_path(cid);
    if (!recorded || !*recorded || !media::is_safe_relative_path(**recorded) || !is_regular(dest_root / **recorded))
      continue;
    storage::move_side_file(item.path, dest_root / media::kFragmentsDirName / (cid + ".mime"));
  }

  // rmdir takes only empty folders, so one that still holds a skipped, failed or deeper file is
  // kept. Vezuz folders are spared even when empty, and the source folder itself stays.
  if (auto left = list_folder(source)) {
    for (const Entry& e : *left)
      if (fs::is_directory(e.status) && !vezuz.contains(e.path)) (void)::rmdir(e.path.c_str());
  }
  log::info(kStorageTarget, "Media migration complete: {} moved, {} skipped, {} errors", report.moved,
            report.skipped, report.errors);
  return report;
}

// ---------------------------------------------------------------- consolidate_fragments

Result<MoveReport> run_consolidate_fragments(state::AppState& s) {
  // Gathers files named by a content id that the index does not know into the fragments folder,
  // first from the subfolders and then from the root itself. Moved files get an index path; known
  // files are not touched.
  const fs::path root = media::media_root_dir(s.data_dir, setting_or_none(*s.store, keys::kMediaCustomPath));
  const fs::path fragments = root / media::kFragmentsDirName;
  {
    std::error_code ec;
    fs::create_directories(fragments, ec);
    if (ec) return failure(fmt::format("Cannot create _fragments: {}", ec.message()));
  }
  // An error ends the run here. With an empty set, each file named by a content id would look
  // unknown and be pulled out of its group folder.
  auto known = s.store->media().list_media_and_thumb_cids();
  if (!known) return known.error();
  auto listing = list_folder(root);
  if (!listing) return failure(fmt::format("Cannot read media root: {}", listing.error().message()));

  MoveReport report;
  const VezuzFolders vezuz(s);
  auto is_known = [&](const std::string& cid) { return known->count(cid) > 0; };

  // Moves one file with its side file and enters the outcome in report. The caller must have
  // checked that the name is a valid, unknown content id, because its lowered form serves as file
  // name, expected hash and index key at once.
  auto gather = [&](const fs::path& file, const fs::path& folder, const std::string& name) {
    const std::string cid = storage::lower_ascii(name);
    const fs::path target = fragments / cid;
    const fs::path side = folder / (name + ".mime");
    const fs::path target_side = fragments / (cid + ".mime");
    MoveResult r = storage::move_no_replace(file, target);
    if (r.kind == MoveResult::Kind::kTargetExists) {
      // The same rules as in the migration: a target with the right bytes makes the source a
      // duplicate, and a bad target is replaced only by a source that matches its name.
      const Collision settled = settle_cid_collision(file, target, cid, r);
      if (settled == Collision::kDuplicate) {
        storage::move_side_file(side, target_side);
        ++report.skipped;
        return;
      }
      if (settled == Collision::kFailed) r.kind = MoveResult::Kind::kFailed;
    }
    if (!r.moved()) {
      log::warn(kStorageTarget, "Cannot move fragment {}: rename={}, copy={}", short_name(name), r.rename_error,
                r.fallback_error);
      ++report.errors;
      return;
    }
    storage::move_side_file(side, target_side);
    (void)s.store->media().set_media_path(cid, std::string(media::kFragmentsDirName) + "/" + cid);
    ++report.moved;
  };

  for (const Entry& dir : *listing) {
    // The fragments folder must be left out. A file there would be its own target: the move
    // reports it as taken, the hash matches, and the file would be deleted as a duplicate of
    // itself.
    if (!fs::is_directory(dir.status) || name_of(dir.path) == media::kFragmentsDirName || vezuz.contains(dir.path))
      continue;
    auto files = list_folder(dir.path);
    if (!files) continue;
    for (const Entry& e : *files) {
      if (!fs::is_regular_file(e.status)) continue;
      const std::string name = name_of(e.path);
      if (storage::is_mime_side_name(name)) {
        // Strips the ending as often as it occurs, so "x.mime.mime" is traced back to "x" and not
        // to another side file.
        std::string owner = name;
        while (storage::is_mime_side_name(owner)) owner.resize(owner.size() - 5);
        std::error_code ec;
        // The owner is still here, so its side file stays beside it, or goes along when gather
        // moves the owner. If gather has already taken both, move_side_file finds nothing and
        // returns.
        if (fs::exists(fs::symlink_status(dir.path / owner, ec))) continue;
        storage::move_side_file(e.path, fragments / name);
        continue;
      }
      if (!is_valid_utf8(name)) continue;
      // Ordinary names and ids the index knows belong where they are; they count as skipped.
      if (!storage::is_cid_shaped(name) || is_known(storage::lower_ascii(name))) {
        ++report.skipped;
        continue;
      }
      gather(e.path, dir.path, name);
    }
  }
  if (auto top = list_folder(root)) {
    for (const Entry& e : *top) {
      if (!fs::is_regular_file(e.status)) continue;
      const std::string name = name_of(e.path);
      // Files left alone directly in the root are not counted, unlike those in the subfolders, so
      // skipped does not cover the root's own files.
      if (!storage::is_cid_shaped(name) || !is_valid_utf8(name) || is_known(storage::lower_ascii(name))) continue;
      gather(e.path, root, name);
    }
  }
  log::info(kStorageTarget, "[FRAGMENTS] Consolidated: {} moved, {} skipped, {} errors", report.moved,
            report.skipped, report.errors);
  return report;
}

// ---------------------------------------------------------------- migrate_media_to_default

Result<MoveReport> run_migrate_media_to_default(state::AppState& s) {
  // Flattens the subfolders of the custom folder into the default one and points the index at the
  // new places. The custom path setting itself is not changed here.
  const std::optional<std::string> custom = setting_or_none(*s.store, keys::kMediaCustomPath);
  if (!custom || custom->empty()) return Error(ErrorCode::kNotFound, std::string(kNoCustomFolder));
  const fs::path source = media::media_root_dir(s.data_dir, custom);
  const fs::path target = media::flat_media_dir(s.data_dir);
  {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return failure(fmt::format("Cannot create default dir: {}", ec.message()));
  }
  auto listing = list_folder(source);
  if (!listing) return failure(fmt::format("Cannot read custom dir: {}", listing.error().message()));

  // Files stored under a name rather than their content id are found through
  // the media index ("<folder>/<name>" → CID); in the flat default folder they
  // must lie under their CID to be found again.
  std::map<std::string, std::string> named;
  // Turns the index around, from path to content id. If two rows give the same path, emplace keeps
  // the first. If the index cannot be read the map stays empty, and files with ordinary names move
  // under those names.
  if (auto index = s.store->media().list_media_index()) {
    for (auto& [cid, rel] : *index)
      if (media::is_cid(cid)) named.emplace(rel, cid);
  }

  MoveReport report;
  const VezuzFolders vezuz(s);
  for (const Entry& dir : *listing) {
    // The default folder may lie inside the custom one; walking it would treat files that have
    // already arrived as work.
    if (!fs::is_directory(dir.status) || vezuz.contains(dir.path) || same_file(dir.path, target)) continue;
    auto files = list_folder(dir.path);
    if (!files) continue;
    const std::string folder = name_of(dir.path);
    for (const Entry& e : *files) {
      const std::string name = name_of(e.path);
      // Side files are not items of their own here: they are moved further down, once the file
      // they describe has reached its place.
      if (!fs::is_regular_file(e.status) || storage::is_mime_side_name(name) || !is_valid_utf8(name) ||
          storage::is_never_moved_name(name))
        continue;
      std::optional<std::string> cid;
      // Places where the type of this file may be recorded, in order of preference. The loop after
      // the move takes the first one that exists and ignores the rest.
      std::vector<fs::path> sides = {e.path.parent_path() / (name + ".mime")};
      if (storage::is_cid_shaped(name)) {
        cid = storage::lower_ascii(name);
      } else if (auto found = named.find(folder + "/" + name);
                 found != named.end() && storage::file_has_cid(e.path, found->second, size_of(e.path))) {
        // Reached only when the bytes hash to the id the index gives for this path. A different
        // file put under the same name fails that test and moves under its ordinary name.
        cid = found->second;
        sides.push_back(dir.path / (*cid + ".mime"));
        sides.push_back(source / media::kFragmentsDirName / (*cid + ".mime"));
      }
      const std::string dest_name = cid ? *cid : name;
      const fs::path dest = target / dest_name;
      MoveResult r = storage::move_no_replace(e.path, dest);
      if (r.kind == MoveResult::Kind::kTargetExists) {
        // The default folder's copy stays unless it is a bad copy of this CID.
        if (!cid || storage::file_has_cid(dest, *cid, size_of(e.path)) ||
            !storage::file_has_cid(e.path, *cid, size_of(e.path))) {
          // Nothing is overwritten when the target is good, when the name carries no content id,
          // or when the source cannot prove its id either. The source then stays in the custom
          // folder.
          ++report.skipped;
          continue;
        }
        // Here the source matches the content id and the target does not, so good bytes go over
        // bad ones.
        r = storage::move_replacing(e.path, dest);
      }
      if (!r.moved()) {
        log::warn(kStorageTarget, "Cannot move {}: rename={}, copy={}", name, r.rename_error, r.fallback_error);
        ++report.errors;
        continue;
      }
      for (const fs::path& side : sides) {
        if (is_regular(side)) {
          storage::move_side_file(side, target / (dest_name + ".mime"));
          break;
        }
      }
      // The default folder is flat, so the relative path is the bare content id. A file without an
      // id has no row to update.
      if (cid) (void)s.store->media().set_media_path(*cid, *cid);
      ++report.moved;
    }
    (void)::rmdir(dir.path.c_str());
  }
  (void)::rmdir(source.c_str());
  log::info(kStorageTarget, "Media migration to default complete: {} moved, {} skipped, {} errors", report.moved,
            report.skipped, report.errors);
  return report;
}

// ---------------------------------------------------------------- reorganize_storage

namespace {

// A Vezuz shard folder: two hex digits, holding nothing but fragments of that
// prefix with their side files and partial files. A user's folder "ab" of other
// files is media.
bool is_shard_folder(const Entry& entry) {
  const std::string name = name_of(entry.path);
  if (name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(name[0])) ||
      !std::isxdigit(static_cast<unsigned char>(name[1])) || !fs::is_directory(entry.status))
    return false;
  auto files = list_folder(entry.path);
  if (!files) return false;
  const std::string prefix = storage::lower_ascii(name);
  for (const Entry& e : *files) {
    // One subfolder, link or other special entry is enough to make this a user's folder.
    if (!fs::is_regular_file(e.status)) return false;
    std::string file = name_of(e.path);
    // Cuts "<cid>.mime" or "<cid>.part" down to the 64 characters of the id, so one test below
    // serves for fragments and their companions.
    if (file.size() > 64 && (file.ends_with(".mime") || file.ends_with(".part")))
      file.resize(64);
    // In a folder "ab" each id has to begin with "ab"; a single file whose id begins with "cd"
    // makes the folder ordinary media. Case does not matter.
    if (!storage::is_cid_shaped(file) || storage::lower_ascii(file).substr(0, 2) != prefix) return false;
  }
  // An empty folder with a two-digit hex name gets here too and counts as a shard.
  return true;
}

std::string root_last_component(const fs::path& root) {
  fs::path p = root;
  // A path written with a trailing slash has an empty last component: "/x/media/" is first reduced
  // to "/x/media", which then gives "media".
  if (p.filename().empty()) p = p.parent_path();
  return name_of(p);
}

}  // namespace

// Changes the layout in place: shard folders go into "lethe", the other entries into the media
// folder, and then the setting is moved to that media folder. Errors of single entries are counted
// in the report and do not stop the run.
Result<MoveReport> run_reorganize_storage(state::AppState& s) {
  const std::optional<std::string> custom = setting_or_none(*s.store, keys::kMediaCustomPath);
  if (!custom || custom->empty()) return Error(ErrorCode::kNotFound, std::string(kNoCustomFolderReorganize));
  const fs::path root(*custom);
  {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return failure(fmt::format("La carpeta actual no existe: {}", *custom));
  }
  // The data directory inside the root would be moved into its "media" folder,
  // database and identity with it.
  if (storage::holds_data_dir(root, s.data_dir)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format(fmt::runtime(kMediaFolderHoldsDataDir), *custom));
  }
  MoveReport report;
  // This makes a second run harmless: after a first one the setting ends in the media folder, and
  // the run stops here before touching the disk.
  if (root_last_component(root) == media::kMediaDirName) return report;
  const fs::path media_dir = root / media::kMediaDirName;
  const fs::path lethe_dir = root / "lethe";
  {
    std::error_code ec;
    fs::create_directories(media_dir, ec);
    if (ec) return failure(fmt::format("No puedo crear {}: {}", state::path_text(media_dir), ec.message()));
  }
  // A root that cannot be listed would otherwise point the setting at an empty
  // "media" folder and hide every file of the old root.
  auto listing = list_folder(root);
  if (!listing) return failure(fmt::format("No puedo leer {}: {}", *custom, listing.error().message()));

  for (const Entry& entry : *listing) {
    const std::string name = name_of(entry.path);
    // The containers must not be moved into themselves. They count as skipped, as does a "media"
    // folder that was created just above.
    if (name == "media" || name == "lethe" || name == "_lethe") {
      ++report.skipped;
      continue;
    }
    fs::path dest_dir = media_dir;
    if (is_shard_folder(entry)) {
      std::error_code ec;
      fs::create_directories(lethe_dir, ec);
      dest_dir = lethe_dir;
    }
    const fs::path dest = dest_dir / entry.path.filename();
    // A folder moves in one step with its contents, so it adds one to moved however many files it
    // holds.
    const int err = storage::rename_no_replace(entry.path, dest);
    if (err == 0) {
      ++report.moved;
      continue;
    }
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(dest, ec);
    // Both sides have a folder of this name, for example after a run that was cut short, so the
    // contents are merged. For other kinds of entry a taken name is an error and the source stays.
    if (err == EEXIST && fs::is_directory(entry.status) && fs::is_directory(there)) {
      std::uint32_t conflicts = 0;
      if (storage::merge_dir(entry.path, dest, conflicts)) {
        ++report.moved;
      } else {
        log::warn(kStorageTarget, "Cannot merge {} into {}: {} entries already there", state::path_text(entry.path),
                  state::path_text(dest), conflicts);
        ++report.errors;
      }
    } else if (err == EXDEV && !fs::exists(there)) {
      // One root can span volumes, for instance when a subfolder is a mount point, so the rename
      // may fail with EXDEV. A copy is tried only when nothing lies at the destination.
      if (fs::is_regular_file(entry.status)) {
        if (storage::move_no_replace(entry.path, dest).moved()) ++report.moved;
        else ++report.errors;
      } else if (fs::is_directory(entry.status) && storage::copy_dir_recursive(entry.path, dest)) {
        // Reached only after the whole tree was copied. If the copy broke off, the branch below
        // counts an error and the source keeps all its files.
        fs::remove_all(entry.path, ec);
        ++report.moved;
      } else {
        ++report.errors;
      }
    } else {
      log::warn(kStorageTarget, "Cannot move {}: {}", state::path_text(entry.path),
                std::error_code(err, std::generic_category()).message());
      ++report.errors;
    }
  }

  // Written after the loop, so a run that is cut short leaves the setting at the old root and the
  // next run picks up the entries still lying there.
  if (auto written = s.store->settings().set_config(keys::kMediaCustomPath, state::path_text(media_dir)); !written)
    return written.error();
  const std::optional<std::string> lethe_custom = setting_or_none(*s.store, keys::kLetheCustomPath);
  // The Vezuz root follows the media folder; its fragments stay where they are
  // and are still found there (and kept across restarts) until migrate_lethe.
  follow_lethe_root(*s.store, s.data_dir, media::lethe_root_dir(media_dir, lethe_custom));
  return report;
}

}  // namespace quorbelle::desktop::commands
