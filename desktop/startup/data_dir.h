#pragma once
// Where the node keeps its files. The command line may name the folder with
// "--data-dir PATH"; otherwise it is the user's data folder joined with "quorbelle".
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.h"

namespace quorbelle::desktop {

inline constexpr std::string_view kDataDirOption = "--data-dir";
inline constexpr std::string_view kDataDirName = "quorbelle";

// The parts of the process environment the default folder depends on.
struct DataDirEnvironment {
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME
  std::optional<std::string> home;           // $HOME, else the password database

  static DataDirEnvironment from_process();
};

// Scans `args` in order, the program path first. The first argument equal to
// "--data-dir" takes the next one, unchanged. No value when the option is absent,
// is the last argument, or is joined to its value ("--data-dir=x" is not the option).
std::optional<std::string> data_dir_argument(std::span<const std::string> args);

// $XDG_DATA_HOME/quorbelle when that is an absolute path, else
// $HOME/.local/share/quorbelle, else "./quorbelle" in the current directory.
std::filesystem::path default_data_dir(const DataDirEnvironment& env);

// The argument when given, else the default.
std::filesystem::path resolve_data_dir(std::span<const std::string> args, const DataDirEnvironment& env);

// Creates `dir` with every missing parent; fine when it exists already.
Status create_data_dir(const std::filesystem::path& dir);

}  // namespace quorbelle::desktop
