// The storage commands as the page calls them: the media folder's choice and
// where it is found, and the moving commands around their bodies
// (storage_moves.cc).
#include "desktop/commands/storage.h"

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "core/log/log.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/lethe_folder.h"
#include "desktop/commands/storage_files.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume.h"
#include "desktop/state/storage_volume_runtime.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace keys = store::config_keys;
using runtime::Task;

// Holds the state's one-moving-command flag for as long as it lives.
class MoveGuard {
 public:
  explicit MoveGuard(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~MoveGuard() {
    if (held_) flag_.store(false);
  }
  MoveGuard(const MoveGuard&) = delete;
  MoveGuard& operator=(const MoveGuard&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

CommandReply report_answer(const Result<ui::MoveReport>& report) {
  if (!report) return error_answer(report.error());
  return json_answer(ui::to_json(*report));
}

// Runs one moving body on the blocking pool, unless another one runs already.
template <class Body>
Task<CommandReply> run_moving(state::AppState& s, Body body) {
  // The flag lives as long as the state; the guard goes with this task.
  auto flag = s.storage_move_running;
  MoveGuard guard(*flag);
  if (!guard.held()) co_return CommandReply::error(std::string(kStorageBusy));
  auto work = [&s, &body]() { return body(s); };
  Result<ui::MoveReport> report = co_await counted_blocking(std::move(work));
  co_return report_answer(report);
}

Task<CommandReply> migrate_media(const DispatchContext& ctx, Args) {
  state::AppHandle* app = ctx.handle;
  auto body = [app](state::AppState& s) { return run_migrate_media(s, app); };
  co_return co_await run_moving(app_state(ctx), std::move(body));
}

Task<CommandReply> consolidate_fragments(const DispatchContext& ctx, Args) {
  co_return co_await run_moving(app_state(ctx), [](state::AppState& s) { return run_consolidate_fragments(s); });
}

Task<CommandReply> migrate_media_to_default(const DispatchContext& ctx, Args) {
  co_return co_await run_moving(app_state(ctx), [](state::AppState& s) { return run_migrate_media_to_default(s); });
}

Task<CommandReply> reorganize_storage(const DispatchContext& ctx, Args) {
  co_return co_await run_moving(app_state(ctx), [](state::AppState& s) { return run_reorganize_storage(s); });
}

// ---------------------------------------------------------------- the folder

// The folder becomes the media root and is tied to its volume by its marker. A
// folder whose marker names another role (the Vezuz folder) is refused: taking
// it over would record the Vezuz volume as the media volume.
Result<void> choose_media_folder(state::AppState& s, const std::string& path) {
  const fs::path folder(path);
  if (!path.empty() && storage::holds_data_dir(folder, s.data_dir)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format(fmt::runtime(kMediaFolderHoldsDataDir), path));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    const std::string why = ec ? ec.message() : std::string("not a directory");
    return Error(ErrorCode::kIo, fmt::format("Cannot create directory: {}", why));
  }
  if (auto marker = state::read_volume_marker(folder); marker && *marker && (*marker)->role != state::kMediaRole) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("La carpeta {} ya pertenece al almacenamiento '{}'; elige otra carpeta para la media",
                             path, (*marker)->role));
  }
  if (auto written = s.store->settings().set_config(keys::kMediaCustomPath, path); !written) return written.error();
  // The default Vezuz root lies beside or inside the media folder, so it moves
  // with it; the fragments stay where they are and are still found there (also
  // after a restart) until migrate_lethe moves them.
  follow_settings_lethe_root(*s.store, s.data_dir);
  auto marker = state::write_volume_marker(folder, state::kMediaRole);
  if (marker) {
    (void)s.store->settings().set_config(keys::kMediaVolumeId, marker->volume_id);
    log::info(kStorageTarget, "Custom media path set to: {} (volume_id={})", path, marker->volume_id);
  } else {
    log::warn(kStorageTarget, "Custom media path set to {}, but marker write failed: {}", path,
              marker.error().message());
  }
  return {};
}

Task<CommandReply> set_media_path(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string path = args.string(0);
  // Only references in the awaited expression: g++ 12 destroys a temporary
  // with a non-trivial destructor there twice.
  Result<void> chosen = co_await counted_blocking([&s, &path]() { return choose_media_folder(s, path); });
  if (!chosen) co_return error_answer(chosen.error());
  co_return null_answer();
}

Task<CommandReply> resolve_storage_volumes(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  state::AppHandle* app = ctx.handle;
  auto work = [&s, app]() { state::resolve_volumes_for_all_roles(*s.store, s.data_dir, app); };
  co_await counted_blocking(std::move(work));
  co_return null_answer();
}

Task<CommandReply> reset_media_path(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  if (auto written = s.store->settings().set_config(keys::kMediaCustomPath, ""); !written)
    co_return error_answer(written.error());
  (void)s.store->settings().set_config(keys::kMediaVolumeId, "");
  // As with a chosen folder, the default Vezuz root comes back with the default
  // media folder, and the one left keeps its fragments findable.
  co_await counted_blocking([&s]() { follow_settings_lethe_root(*s.store, s.data_dir); });
  log::info(kStorageTarget, "Media path reset to default");
  co_return null_answer();
}

}  // namespace

// Where the media folder is now. A folder that had no marker gets one, and its
// id is recorded: otherwise the next call would expect no id, or an old one, and
// report the folder lost although it is in place.
ui::MediaPathInfo media_path_info(state::AppState& s, const platform::MountTable& mounts) {
  ui::MediaPathInfo info;
  info.custom_path = setting_or_none(*s.store, keys::kMediaCustomPath).value_or("");
  info.default_path = state::path_text(s.data_dir / "media");
  info.volume_id = setting_or_none(*s.store, keys::kMediaVolumeId).value_or("");
  if (info.custom_path.empty()) {
    info.available = true;
    return info;
  }
  const std::optional<std::string> expected =
      info.volume_id.empty() ? std::nullopt : std::optional<std::string>(info.volume_id);
  const state::VolumeResolution resolution =
      state::resolve_volume(fs::path(info.custom_path), expected, state::kMediaRole, mounts);
  if (std::holds_alternative<state::VolumeResolution::Ready>(resolution.outcome)) {
    info.available = true;
  } else if (const auto* made = std::get_if<state::VolumeResolution::Bootstrapped>(&resolution.outcome)) {
    info.available = true;
    if (s.store->settings().set_config(keys::kMediaVolumeId, made->volume_id)) info.volume_id = made->volume_id;
  } else if (const auto* moved = std::get_if<state::VolumeResolution::Relocated>(&resolution.outcome)) {
    info.relocated_to = state::path_text(moved->to);
  }
  return info;
}

namespace {

Task<CommandReply> get_media_path_cmd(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  ui::MediaPathInfo info =
      co_await counted_blocking([&s]() { return media_path_info(s, platform::system_mount_table()); });
  co_return json_answer(ui::to_json(info));
}

}  // namespace

void register_storage_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("set_media_path", set_media_path);
  dispatcher.set_body("resolve_storage_volumes", resolve_storage_volumes);
  dispatcher.set_body("reset_media_path", reset_media_path);
  dispatcher.set_body("get_media_path_cmd", get_media_path_cmd);
  dispatcher.set_body("migrate_media", migrate_media);
  dispatcher.set_body("migrate_media_to_default", migrate_media_to_default);
  dispatcher.set_body("consolidate_fragments", consolidate_fragments);
  dispatcher.set_body("reorganize_storage", reorganize_storage);
}

}  // namespace quorbelle::desktop::commands
