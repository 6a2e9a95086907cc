#pragma once
// The storage commands: where the media folder is (set_media_path,
// reset_media_path, get_media_path_cmd, resolve_storage_volumes) and the
// commands that move the stored media between folders (migrate_media,
// migrate_media_to_default, consolidate_fragments, reorganize_storage).
//
// The moving commands run their file work on the blocking pool, one at a time:
// a second one started while another runs answers kStorageBusy at once instead
// of racing it over the same files. Only media move: partial downloads, the
// atomic writers' temporary files, volume markers and the Vezuz folders stay
// where they are (see storage_files.h for how a single file moves).
#include <string_view>

#include "core/base/error.h"
#include "core/ui/storage_records.h"
#include "desktop/platform/mount_table.h"

namespace quorbelle::desktop::state {
struct AppState;
class AppHandle;
}  // namespace quorbelle::desktop::state

namespace quorbelle::desktop::commands {

class Dispatcher;

inline constexpr std::string_view kStorageTarget = "quorbelle_desktop::commands::storage";
inline constexpr std::string_view kMigrateProgressEvent = "migrate-progress";
inline constexpr std::string_view kNoCustomFolder = "No hay carpeta personalizada configurada";
inline constexpr std::string_view kNoCustomFolderReorganize =
    "No hay carpeta personalizada configurada. Primero elige una carpeta en Almacenamiento de Media.";
// The folder ("{}") is the data directory or one of its parents.
inline constexpr std::string_view kMediaFolderHoldsDataDir =
    "La carpeta {} contiene los datos de la aplicación; elige otra carpeta para la media";
inline constexpr std::string_view kStorageBusy =
    "Ya hay una operación de almacenamiento en curso. Espera a que termine.";

void register_storage_commands(Dispatcher& dispatcher);

// The bodies of the moving commands, synchronous (the commands run them on the
// blocking pool while holding the one-at-a-time guard). `app` may be null.
Result<ui::MoveReport> run_migrate_media(state::AppState& s, state::AppHandle* app);
Result<ui::MoveReport> run_consolidate_fragments(state::AppState& s);
Result<ui::MoveReport> run_migrate_media_to_default(state::AppState& s);
Result<ui::MoveReport> run_reorganize_storage(state::AppState& s);

// What get_media_path_cmd answers, resolving the custom folder's volume among
// `mounts`; a marker it bootstraps in the folder has its id recorded.
ui::MediaPathInfo media_path_info(state::AppState& s, const platform::MountTable& mounts);

}  // namespace quorbelle::desktop::commands
