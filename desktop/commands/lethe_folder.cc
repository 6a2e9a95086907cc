// The Vezuz folder commands and the fragment tree move (see lethe_folder.h).
#include "desktop/commands/lethe_folder.h"


#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/lethe.h"
#include "desktop/commands/storage_files.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume.h"
#include "desktop/state/storage_volume_runtime.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;
namespace keys = store::config_keys;

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `i` and its length in bytes; a byte that does not
// start a valid sequence is one code point of its own (never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cont & 0x3f);
  }
  return {c, len};
}

std::string path_text(const fs::path& p) { return p.string(); }

std::optional<std::string> setting_text(store::Store& store, std::string_view key) {
  return setting_or_none(store, key);
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// `inner` is `outer` or lies below it (both made absolute and normal, links in
// existing parts resolved).
bool same_or_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

bool skipped_name(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(kMigratingSuffix);
}

// A file in one of `root`'s sub-folders (not a ".part"): whether `root` still
// holds a fragment.
bool holds_fragments(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator sub(root, ec), end; !ec && sub != end; sub.increment(ec)) {
    if (!is_real_dir(sub->path())) continue;
    std::error_code inner;
    for (fs::directory_iterator it(sub->path(), inner); !inner && it != end; it.increment(inner)) {
      if (!skipped_name(it->path().filename().string())) return true;
    }
  }
  return false;
}

std::string former_roots_text(const std::vector<fs::path>& roots) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : roots) list.push_back(r.string());
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<fs::path> add_unique(std::vector<fs::path> roots, const fs::path& extra) {
  if (std::find(roots.begin(), roots.end(), extra) == roots.end()) roots.push_back(extra);
  return roots;
}

// The root in use now goes behind the new one when it still holds fragments.
std::vector<fs::path> former_after_change(const fs::path& data_dir) {
  std::vector<fs::path> former;
  former.push_back(media::primary_lethe_root(data_dir));
  for (const auto& r : media::lethe_former_roots()) former = add_unique(std::move(former), r);
  std::erase_if(former, [](const fs::path& r) { return !holds_fragments(r); });
  return former;
}

// --- commands

Task<CommandReply> set_lethe_path(const DispatchContext& ctx, Args args) {
  state::AppState& app = app_state(ctx);
  const std::string path = trim_unicode_space(args.string(0));
  CommandReply reply = co_await counted_blocking([&]() -> CommandReply {
    store::Store& store = *app.store;
    if (path.empty()) {
      (void)store.settings().set_config(keys::kLetheVolumeId, "");
    } else {
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) return CommandReply::error(fmt::format("Cannot create directory: {}", ec.message()));
      auto marker = state::write_volume_marker(path, state::kLetheRole);
      if (!marker) {
        log::warn(kLetheTarget, "[LETHE-PATH] marker write failed at {}: {}", path, marker.error().message());
      } else {
        (void)store.settings().set_config(keys::kLetheVolumeId, marker->volume_id);
      }
    }
    if (auto st = store.settings().set_config(keys::kLetheCustomPath, path); !st) return error_answer(st.error());
    const fs::path root = lethe_root_from_settings(store, app.data_dir);
    point_lethe_roots(store, root, former_after_change(app.data_dir));
    log::info(kLetheTarget, "[LETHE-PATH] custom set to '{}' \u2192 root {}", path, path_text(root));
    return null_answer();
  });
  co_return reply;
}

Task<CommandReply> reset_lethe_path(const DispatchContext& ctx, Args) {
  state::AppState& app = app_state(ctx);
  CommandReply reply = co_await counted_blocking([&]() -> CommandReply {
    store::Store& store = *app.store;
    if (auto st = store.settings().set_config(keys::kLetheCustomPath, ""); !st) return error_answer(st.error());
    (void)store.settings().set_config(keys::kLetheVolumeId, "");
    const fs::path root = lethe_root_from_settings(store, app.data_dir);
    point_lethe_roots(store, root, former_after_change(app.data_dir));
    log::info(kLetheTarget, "[LETHE-PATH] reset to default {}", path_text(root));
    return null_answer();
  });
  co_return reply;
}

Task<CommandReply> get_lethe_path_cmd(const DispatchContext& ctx, Args) {
  state::AppState& app = app_state(ctx);
  ui::LethePathInfo info = co_await counted_blocking([&] { return lethe_path_info(*app.store, app.data_dir); });
  co_return json_answer(ui::to_json(info));
}

Task<CommandReply> migrate_lethe(const DispatchContext& ctx, Args) {
  state::AppState& app = app_state(ctx);
  ui::MoveReport report = co_await counted_blocking([&] { return migrate_lethe_roots(*app.store, app.data_dir); });
  co_return json_answer(ui::to_json(report));
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    i += len;
    if (!unicode_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

fs::path lethe_root_from_settings(store::Store& store, const fs::path& data_dir) {
  const fs::path media_root = media::media_root_dir(data_dir, setting_or_none(store, keys::kMediaCustomPath));
  std::optional<std::string> custom = setting_or_none(store, keys::kLetheCustomPath);
  if (custom && custom->empty()) custom.reset();
  return media::lethe_root_dir(media_root, custom);
}

std::vector<fs::path> read_former_lethe_roots(store::Store& store) {
  std::vector<fs::path> out;
  const auto text = setting_or_none(store, kLetheFormerRootsKey);
  if (!text) return out;
  const auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string() && !item.get<std::string>().empty()) out = add_unique(std::move(out), item.get<std::string>());
  }
  return out;
}

void point_lethe_roots(store::Store& store, const fs::path& root, std::vector<fs::path> former) {
  std::erase(former, root);
  std::vector<fs::path> unique;
  for (auto& r : former) unique = add_unique(std::move(unique), r);
  const std::string text = former_roots_text(unique);
  if (setting_or_none(store, kLetheFormerRootsKey) != text) {
    if (auto st = store.settings().set_config(kLetheFormerRootsKey, text); !st) {
      log::warn(kLetheTarget, "[LETHE-PATH] former roots not saved: {}", st.error().message());
    }
  }
  // The former roots first: a lookup in between then still finds every fragment.
  media::set_lethe_former_roots(unique);
  media::set_lethe_root_override(root);
}

void follow_lethe_root(store::Store& store, const fs::path& data_dir, const fs::path& root) {
  point_lethe_roots(store, root, former_after_change(data_dir));
}

void follow_settings_lethe_root(store::Store& store, const fs::path& data_dir) {
  const fs::path root = lethe_root_from_settings(store, data_dir);
  if (root == media::primary_lethe_root(data_dir)) return;
  follow_lethe_root(store, data_dir, root);
  log::info(kLetheTarget, "[LETHE-PATH] root follows the media folder \u2192 {}", path_text(root));
}

void restore_former_lethe_roots(store::Store& store, const fs::path& root) {
  std::vector<fs::path> former = read_former_lethe_roots(store);
  std::erase(former, root);
  media::set_lethe_former_roots(std::move(former));
}

Status copy_file_contents(const fs::path& from, const fs::path& to) {
  // Counted and flushed: a short copy onto a full disk is an error, not a
  // fragment that is then taken as moved and its source deleted.
  return copy_file_checked(from, to, media::unique_temp_beside(to));
}

namespace {

fs::path normal_form(const fs::path& p) {
  std::error_code ec;
  return fs::weakly_canonical(fs::absolute(p, ec), ec);
}

// `inner` is `outer` or lies below it, both already in normal form.
bool normal_inside(const fs::path& inner, const fs::path& outer) {
  auto ai = inner.begin();
  for (auto bi = outer.begin(); bi != outer.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == inner.end() || *ai != *bi) return false;
  }
  return true;
}

// One shard folder of a source as the survey found it.
struct ShardListing {
  std::string name;
  std::uint32_t entries = 0;
  bool complete = true;     // listed to its end
  bool unfinished = false;  // holds a file still being written, or our own leftover
};

// Counts one shard folder's entries and notes unfinished ones, name by name from
// the directory stream: no path, status or allocation per fragment, since this
// is all a whole-folder move costs beside the rename itself.
void survey_shard(int root_fd, ShardListing& shard) {
  const int fd = ::openat(root_fd, shard.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    shard.complete = false;
    return;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++shard.entries;
    shard.unfinished = shard.unfinished || skipped_name(name);
    errno = 0;
  }
  if (errno != 0) shard.complete = false;
  ::closedir(dir);
}

// The shard folders are listed by a few threads at once: reading directories is
// the kernel's work, and 256 folders of fragments take it several times longer
// than the rename that moves them all. Fewer folders, or no thread to be had,
// are listed here.
void survey_shards(int root_fd, std::vector<ShardListing>& shards) {
  constexpr std::size_t kFoldersPerHelper = 32;
  constexpr std::size_t kMostHelpers = 3;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < shards.size(); i = next++) survey_shard(root_fd, shards[i]);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(kMostHelpers, shards.size() / kFoldersPerHelper);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the others, and this thread, do the rest
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
}

// The entries of one shard folder, for a move file by file.
std::vector<fs::directory_entry> list_shard(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

// Flushes the file system holding `dir`: the copies made into it are on the disk
// before their sources go. False when that cannot be made sure of.
bool flush_file_system(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::syncfs(fd) == 0;
  ::close(fd);
  return flushed;
}

// One fragment across file systems: copied to "<name>.migrating" and renamed
// into place, never over a file that appeared there meanwhile. The source stays
// for the caller to remove once the copies are flushed. True when the fragment
// now lies at `target`.
bool copy_one(const fs::directory_entry& source, const fs::path& target, const CopyFileFn& copy,
              ui::MoveReport& report) {
  fs::path temp = target;
  temp += kMigratingSuffix;
  std::error_code rm;
  fs::remove(temp, rm);
  std::error_code st;
  const bool regular = fs::is_regular_file(source.symlink_status(st));
  Status copied = regular ? copy(source.path(), temp) : Status(Error(ErrorCode::kIo, "not a regular file"));
  const int put = copied ? storage::rename_no_replace(temp, target) : -1;
  if (put != 0) fs::remove(temp, rm);
  if (put == EEXIST) {
    ++report.skipped;
    return false;
  }
  if (put != 0) {
    ++report.errors;
    return false;
  }
  ++report.moved;
  return true;
}

}  // namespace

LetheTreeMove move_lethe_tree(const fs::path& from, const fs::path& to, const CopyFileFn& copy) {
  LetheTreeMove out;
  const int root_fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* top = root_fd < 0 ? nullptr : ::fdopendir(::dup(root_fd));
  if (top == nullptr) {
    if (root_fd >= 0) ::close(root_fd);
    return out;
  }
  const fs::path from_normal = normal_form(from);
  const fs::path to_normal = normal_form(to);
  bool only_shards = true;  // nothing but shard folders directly in `from`
  std::vector<ShardListing> shards;
  errno = 0;
  while (const dirent* entry = ::readdir(top)) {
    const std::string name(entry->d_name);
    errno = 0;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) {  // files lying in the root stay
      only_shards = false;
      continue;
    }
    if (normal_inside(to_normal, from_normal / name)) {  // the target itself, inside the source
      only_shards = false;
      continue;
    }
    shards.push_back(ShardListing{name});
  }
  if (errno != 0) only_shards = false;
  ::closedir(top);
  survey_shards(root_fd, shards);
  ::close(root_fd);

  // A source of nothing but complete shard folders, none still being written
  // into, goes over in one rename when the target is not there yet or is still
  // empty: what `mv` of the folder costs, and a reader finds every fragment in
  // one root or the other throughout. Nothing is ever renamed onto a folder that
  // appeared meanwhile.
  const bool whole = only_shards && !normal_inside(to_normal, from_normal) &&
                     std::all_of(shards.begin(), shards.end(),
                                 [](const ShardListing& shard) { return shard.complete && !shard.unfinished; });
  int whole_error = -1;
  if (whole) {
    std::error_code rd;
    if (exists_no_follow(to) && is_real_dir(to)) fs::remove(to, rd);  // only when empty
    whole_error = storage::rename_no_replace(from, to);
    if (whole_error == 0) {
      for (const ShardListing& shard : shards) out.report.moved += shard.entries;
      out.emptied = true;
      return out;
    }
  }
  std::error_code made;
  fs::create_directories(to, made);  // a failure shows in the moves

  for (const ShardListing& shard : shards) {
    const fs::path source_dir = from / shard.name;
    const fs::path target_dir = to / shard.name;
    // Likewise one shard folder the target lacks, unless something in it is
    // still being written.
    int dir_error = whole_error == EXDEV ? EXDEV : -1;
    if (dir_error != EXDEV && shard.complete && !shard.unfinished && !exists_no_follow(target_dir)) {
      dir_error = storage::rename_no_replace(source_dir, target_dir);
      if (dir_error == 0) {
        out.report.moved += shard.entries;
        continue;
      }
    }
    // Between file systems every rename fails alike: each file is copied.
    bool across = dir_error == EXDEV;
    std::error_code mk;
    fs::create_directories(target_dir, mk);
    std::vector<fs::path> copied;  // sources whose copies are in place
    for (const fs::directory_entry& source : list_shard(source_dir)) {
      const std::string name = source.path().filename().string();
      if (skipped_name(name)) continue;  // still being written, or our own leftover
      const fs::path target = target_dir / name;
      if (exists_no_follow(target)) {
        ++out.report.skipped;
        continue;
      }
      if (!across) {
        const int moved = storage::rename_no_replace(source.path(), target);
        if (moved == 0) {
          ++out.report.moved;
          continue;
        }
        if (moved == EEXIST) {
          ++out.report.skipped;
          continue;
        }
        across = moved == EXDEV;
      }
      // Another file system: the copy gets a name of its own and only a complete
      // copy takes the fragment's name.
      if (copy_one(source, target, copy, out.report)) copied.push_back(source.path());
    }
    // One flush for the folder's copies, then their sources go; a flush that
    // fails leaves them, a duplicate rather than a loss.
    if (!copied.empty() && flush_file_system(target_dir)) {
      std::error_code rm;
      for (const fs::path& source : copied) fs::remove(source, rm);
    }
    std::error_code rd;
    fs::remove(source_dir, rd);  // only when empty
  }
  std::error_code rd;
  fs::remove(from, rd);  // only when empty

  // Anything left that the target lacks keeps `from` among the former roots.
  out.emptied = true;
  std::error_code left_ec;
  for (fs::directory_iterator sub(from, left_ec), end; out.emptied && !left_ec && sub != end; sub.increment(left_ec)) {
    if (!is_real_dir(sub->path()) || same_or_inside(to, sub->path())) continue;
    std::error_code inner;
    for (fs::directory_iterator it(sub->path(), inner); !inner && it != end; it.increment(inner)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(kMigratingSuffix)) continue;
      if (!exists_no_follow(to / sub->path().filename() / name)) {
        out.emptied = false;
        break;
      }
    }
  }
  return out;
}

ui::LethePathInfo lethe_path_info(store::Store& store, const fs::path& data_dir, const platform::MountTable& mounts) {
  ui::LethePathInfo out;
  out.custom_path = setting_text(store, keys::kLetheCustomPath).value_or("");
  const fs::path media_root = media::media_root_dir(data_dir, setting_text(store, keys::kMediaCustomPath));
  out.default_path = path_text(media_root / "lethe");
  std::optional<std::string> custom;
  if (!out.custom_path.empty()) custom = out.custom_path;
  out.resolved_root = path_text(media::lethe_root_dir(media_root, custom));
  out.volume_id = setting_text(store, keys::kLetheVolumeId).value_or("");
  if (out.custom_path.empty()) {
    out.available = true;
    return out;
  }
  std::optional<std::string> expected;
  if (!out.volume_id.empty()) expected = out.volume_id;
  const state::VolumeResolution resolution = state::resolve_volume(out.custom_path, expected, state::kLetheRole, mounts);
  if (const auto* moved = std::get_if<state::VolumeResolution::Relocated>(&resolution.outcome)) {
    out.relocated_to = path_text(moved->to);
  } else {
    out.available = !std::holds_alternative<state::VolumeResolution::Unavailable>(resolution.outcome);
  }
  return out;
}

ui::MoveReport migrate_lethe_roots(store::Store& store, const fs::path& data_dir, const CopyFileFn& copy) {
  const fs::path to = lethe_root_from_settings(store, data_dir);
  std::vector<fs::path> sources;
  sources.push_back(media::primary_lethe_root(data_dir));
  for (const auto& r : media::lethe_former_roots()) sources = add_unique(std::move(sources), r);
  std::erase(sources, to);
  ui::MoveReport total;
  if (sources.empty()) return total;  // nothing to move, nothing to repoint
  // From here on every new fragment goes to the target, while the sources stay
  // searchable for the ones not moved yet.
  point_lethe_roots(store, to, sources);
  // The target's folder itself only afterwards, so that a source can still
  // become it in one rename; a failure shows in the moves.
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  std::vector<fs::path> left;
  for (const auto& from : sources) {
    if (!is_real_dir(from)) continue;
    const LetheTreeMove moved = move_lethe_tree(from, to, copy);
    total.moved += moved.report.moved;
    total.skipped += moved.report.skipped;
    total.errors += moved.report.errors;
    if (!moved.emptied) left.push_back(from);
  }
  fs::create_directories(to, ec);
  point_lethe_roots(store, to, std::move(left));
  return total;
}

void register_lethe_folder_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("set_lethe_path", set_lethe_path);
  dispatcher.set_body("reset_lethe_path", reset_lethe_path);
  dispatcher.set_body("get_lethe_path_cmd", get_lethe_path_cmd);
  dispatcher.set_body("migrate_lethe", migrate_lethe);
}

}  // namespace quorbelle::desktop::commands
