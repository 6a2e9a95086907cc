/*
 * Chooses the data folder and creates it. DataDirEnvironment::from_process gathers what the
 * process knows into a plain struct, and resolve_data_dir then decides from its arguments alone,
 * with the command line ahead of the environment. No folder is made until create_data_dir is
 * called with the result.
 */
#include "desktop/startup/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorbelle::desktop {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // Set but empty counts as unset, so an empty HOME still leads to the password database.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry and reports that only through a null
  // found, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // Copied out, since pw_dir points into buf, which is gone after the return.
  return std::string(found->pw_dir);
}

}  // namespace

DataDirEnvironment DataDirEnvironment::from_process() {
  DataDirEnvironment env;
  env.xdg_data_home = non_empty_env("XDG_DATA_HOME");
  env.home = non_empty_env("HOME");
  if (!env.home) env.home = home_from_passwd();
  return env;
}

std::optional<std::string> data_dir_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kDataDirOption) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::filesystem::path default_data_dir(const DataDirEnvironment& env) {
  // The XDG base-directory rules ignore a relative XDG_DATA_HOME.
  if (env.xdg_data_home && !env.xdg_data_home->empty() && std::filesystem::path(*env.xdg_data_home).is_absolute()) {
    return std::filesystem::path(*env.xdg_data_home) / kDataDirName;
  }
  if (env.home && !env.home->empty()) {
    return std::filesystem::path(*env.home) / ".local" / "share" / kDataDirName;
  }
  return std::filesystem::path(".") / kDataDirName;
}

std::filesystem::path resolve_data_dir(std::span<const std::string> args, const DataDirEnvironment& env) {
  // An empty argument still counts as given and does not fall back to the default.
  if (auto given = data_dir_argument(args)) return std::filesystem::path(*given);
  return default_data_dir(env);
}

Status create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // True only when a folder was made, which is how a new folder is told from an existing one
  // below.
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return io_error(ec.message());
  // create_directories reports success for an existing path of any kind.
  if (!std::filesystem::is_directory(dir, ec)) return io_error("not a directory: " + dir.string());
  // The folder holds the identity key, the database and the log: the owner's
  // alone. A folder that was there already (one the user named) keeps its mode.
  if (made) {
    // Replace sets exactly 0700, whatever the umask left. Parents made on the way keep the mode
    // they were created with.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return io_error(ec.message());
  }
  return {};
}

}  // namespace quorbelle::desktop
