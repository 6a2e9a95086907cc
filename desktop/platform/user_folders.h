#pragma once
// The user's folders and the desktop's file manager, as the export and reveal
// commands need them on Linux: the Downloads folder of the XDG user directories,
// and "show this item" through xdg-open.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::desktop::platform {

// Where the variables come from; tests give their own.
struct UserFolderEnv {
  std::function<const char*(const char*)> getenv = [](const char* name) { return std::getenv(name); };
};

// The Downloads folder: XDG_DOWNLOAD_DIR from "user-dirs.dirs" (in XDG_CONFIG_HOME,
// else ~/.config), else $HOME/Downloads; created with its parents. Without a home
// folder: "No se pudo encontrar la carpeta de Descargas"; a failed creation gives
// the system's text.
Result<std::filesystem::path> downloads_dir(const UserFolderEnv& env = {});

// Starts a program with its arguments, no shell between, and does not wait for it.
using Launcher = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;
// posix_spawnp; the child is reaped in the background so it leaves no zombie.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// What the file manager is asked to open to show `path`: the folder itself, or the
// folder that holds a file or a missing path.
std::filesystem::path reveal_target(const std::filesystem::path& path);

}  // namespace quorbelle::desktop::platform
