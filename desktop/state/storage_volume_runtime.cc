/*
 * Connects the marker search of resolve_volume to the two settings each storage role keeps, a
 * folder path and a volume id. resolve_role_volume reads both, runs the search and writes back the
 * one that changed; reporting at resolve_and_report_role and the media check in
 * ensure_role_volume_available both go through it, so either can alter settings or create a
 * marker. For reporting, the outcome then becomes a log line and a status record, which is emitted
 * as JSON when an app handle is given.
 */
#include "desktop/state/storage_volume_runtime.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/store/config_keys.h"
#include "core/store/legacy_import.h"
#include "core/ui/to_json.h"

namespace quorbelle::desktop::state {
namespace {

namespace keys = store::config_keys;

// get_config yields a result around an optional. The test handles a failed read and the return
// hands on the inner optional, so callers see one "nothing there" for both cases.
std::optional<std::string> read_setting(store::Store& store, std::string_view key) {
  auto value = store.settings().get_config(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Empty text counts as blank too, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values, which non-ASCII bytes would be
// where char is signed.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::string path_text(const fs::path& path) { return store::utf8_lossy(as_bytes(path.native())); }

StorageRole media_storage_role(const fs::path& data_dir) {
  return {kMediaRole, keys::kMediaCustomPath, keys::kMediaVolumeId, data_dir / "media"};
}

StorageRole lethe_storage_role(const fs::path& data_dir) {
  return {kLetheRole, keys::kLetheCustomPath, keys::kLetheVolumeId, data_dir / "lethe"};
}

VolumeResolution resolve_role_volume(const StorageRole& role, store::Store& store,
                                     const platform::MountTable& mounts) {
  const std::optional<std::string> path = read_setting(store, role.path_key);
  // The path is tested before the id is read, so a role without a path never reaches
  // resolve_volume. The default folder is returned unchecked: Ready here does not promise that it
  // exists on disk.
  if (!path || is_blank(*path)) return {VolumeResolution::Ready{role.default_folder}};
  const std::optional<std::string> volume_id = read_setting(store, role.volume_id_key);
  VolumeResolution resolution = resolve_volume(fs::path(*path), volume_id, role.role, mounts);
  // A relocation changes the path and keeps the id, because the marker was found by that id; a
  // bootstrap changes the id and keeps the path. If a write fails, the outcome still holds for
  // this caller.
  if (auto* moved = std::get_if<VolumeResolution::Relocated>(&resolution.outcome)) {
    (void)store.settings().set_config(role.path_key, path_text(moved->to));
  } else if (auto* made = std::get_if<VolumeResolution::Bootstrapped>(&resolution.outcome)) {
    (void)store.settings().set_config(role.volume_id_key, made->volume_id);
  }
  return resolution;
}

// volume_id_setting is used for Ready and Relocated only; the other two outcomes carry their own
// id. previous_path is filled for Relocated alone.
ui::StorageVolumeStatus storage_volume_status(std::string_view role, const VolumeResolution& resolution,
                                              std::string_view volume_id_setting) {
  ui::StorageVolumeStatus status;
  status.role = std::string(role);
  status.status = std::string(resolution.status());
  std::visit(
      [&](const auto& outcome) {
        using T = std::decay_t<decltype(outcome)>;
        // The choice must be made at compile time, as the alternatives have different members:
        // "to" exists in Relocated but not in Ready.
        if constexpr (std::is_same_v<T, VolumeResolution::Ready>) {
          status.path = path_text(outcome.path);
          status.expected_volume_id = std::string(volume_id_setting);
        } else if constexpr (std::is_same_v<T, VolumeResolution::Relocated>) {
          status.path = path_text(outcome.to);
          status.expected_volume_id = std::string(volume_id_setting);
          status.previous_path = path_text(outcome.from);
        } else if constexpr (std::is_same_v<T, VolumeResolution::Bootstrapped>) {
          status.path = path_text(outcome.path);
          status.expected_volume_id = outcome.volume_id;
        } else {
          status.path = path_text(outcome.path);
          // The record has no "absent" state for the id, so a missing one becomes empty text.
          status.expected_volume_id = outcome.expected_volume_id.value_or("");
        }
      },
      resolution.outcome);
  return status;
}

void resolve_and_report_role(const StorageRole& role, store::Store& store, AppHandle* app,
                             const platform::MountTable& mounts) {
  const VolumeResolution resolution = resolve_role_volume(role, store, mounts);
  const std::string volume_id = read_setting(store, role.volume_id_key).value_or("");
  const ui::StorageVolumeStatus status = storage_volume_status(role.role, resolution, volume_id);

  // Ready has no branch and logs nothing.
  if (const auto* moved = std::get_if<VolumeResolution::Relocated>(&resolution.outcome)) {
    quorbelle::log::warn(kStorageVolumeLogTarget, "[STORAGE] {} volume relocated: {} → {} (drive letter change?)",
                         role.role, path_text(moved->from), path_text(moved->to));
  } else if (const auto* made = std::get_if<VolumeResolution::Bootstrapped>(&resolution.outcome)) {
    quorbelle::log::info(kStorageVolumeLogTarget, "[STORAGE] {} volume marker bootstrapped at {} (volume_id={})",
                         role.role, path_text(made->path), made->volume_id);
  } else if (const auto* gone = std::get_if<VolumeResolution::Unavailable>(&resolution.outcome)) {
    const std::string expected =
        gone->expected_volume_id ? fmt::format("Some(\"{}\")", *gone->expected_volume_id) : "None";
    quorbelle::log::warn(kStorageVolumeLogTarget,
                         "[STORAGE] {} volume UNAVAILABLE: configured at {} (expected_volume_id={}) but no attached "
                         "drive carries that marker",
                         role.role, path_text(gone->path), expected);
  }
  // Without an app handle the role is still resolved, written back and logged; only the event is
  // left out.
  if (app) (void)app->emit(kStorageVolumeStatusEvent, ui::to_json(status));
}

void resolve_volumes_for_all_roles(store::Store& store, const fs::path& data_dir, AppHandle* app,
                                   const platform::MountTable& mounts) {
  resolve_and_report_role(media_storage_role(data_dir), store, app, mounts);
  resolve_and_report_role(lethe_storage_role(data_dir), store, app, mounts);
}

// Checks the media role only, and resolves anew on each call, so a disk that was moved or attached
// since the last call is noticed.
Result<fs::path> ensure_role_volume_available(store::Store& store, const fs::path& data_dir,
                                              const platform::MountTable& mounts) {
  const VolumeResolution resolution = resolve_role_volume(media_storage_role(data_dir), store, mounts);
  // The explicit return type is needed because the branches return a path or an Error, while visit
  // wants one type from all of them.
  return std::visit(
      [](const auto& outcome) -> Result<fs::path> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, VolumeResolution::Relocated>) {
          return outcome.to;
        } else if constexpr (std::is_same_v<T, VolumeResolution::Unavailable>) {
          // The leading space belongs to the optional part, so the sentence reads well both ways:
          // "/usb/Media (volume_id=x). Reconecta" or "/usb/Media. Reconecta".
          const std::string id =
              outcome.expected_volume_id ? fmt::format(" (volume_id={})", *outcome.expected_volume_id) : "";
          return Error(ErrorCode::kUnavailable,
                       fmt::format("El volumen de almacenamiento del rol '{}' no está disponible. Ruta configurada: "
                                   "{}{}. Reconecta el disco, asigna la letra de unidad original, o cambia la ruta de "
                                   "almacenamiento en Ajustes → Almacenamiento.",
                                   kMediaRole, path_text(outcome.path), id));
        } else {
          // Ready and Bootstrapped share this branch; both name their folder "path".
          return outcome.path;
        }
      },
      resolution.outcome);
}

}  // namespace quorbelle::desktop::state
