/*
 * Finds or creates the Downloads folder, starts programs without waiting for them and picks the
 * folder to open for a path. The Downloads lookup tries the XDG setting first and falls back to a
 * folder under home when that yields nothing usable.
 */
#include "desktop/platform/user_folders.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorbelle::desktop::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoDownloads = "No se pudo encontrar la carpeta de Descargas";

// One XDG_DOWNLOAD_DIR="..." line of user-dirs.dirs: "$HOME" at its start stands
// for the home folder; the value must be absolute.
std::string configured_download_dir(const fs::path& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    // The first line with the key decides: if its value lacks a quote or is not absolute, the
    // result is empty and no later line is read.
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return {};
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (home.empty()) return {};
      // 5 is the length of "$HOME": with home /home/ana, "$HOME/Descargas" becomes
      // /home/ana/Descargas.
      value = home + value.substr(5);
    }
    return value.starts_with('/') ? value : std::string();
  }
  return {};
}

}  // namespace

Result<fs::path> downloads_dir(const UserFolderEnv& env) {
  const char* home_var = env.getenv("HOME");
  // A relative HOME counts as no home at all.
  const std::string home = home_var && home_var[0] == '/' ? home_var : "";
  fs::path config;
  if (const char* xdg = env.getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (!home.empty()) {
    config = fs::path(home) / ".config";
  }
  fs::path folder;
  if (!config.empty()) folder = configured_download_dir(config / "user-dirs.dirs", home);
  // XDG names the home folder itself when there is no Downloads folder: exports
  // then go to a Downloads folder of our own, as without the file.
  if (folder.empty() || (!home.empty() && (fs::path(home) / "").lexically_normal() == (folder / "").lexically_normal())) {
    // The empty component added to both paths evens out a trailing slash, so a setting of "$HOME/"
    // also lands here and becomes $HOME/Downloads.
    if (home.empty()) return io_error(kNoDownloads);
    folder = fs::path(home) / "Downloads";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_error(ec.message());
  return folder;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so rc is used, not errno.
  if (rc != 0) return io_error(std::strerror(rc));
  // pid is captured by value because this function returns before the child ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

fs::path reveal_target(const fs::path& path) {
  std::error_code ec;
  // With ec a missing path gives false instead of throwing, and its parent is used.
  if (fs::is_directory(path, ec)) return path;
  fs::path parent = path.parent_path();
  // A bare file name has no parent and is returned unchanged.
  return parent.empty() ? path : parent;
}

}  // namespace quorbelle::desktop::platform
