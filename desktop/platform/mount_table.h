#pragma once
// Where attached volumes can be found: the folders at which file systems are
// mounted. On Linux these take the place of drive letters when a storage folder is
// looked for on another volume.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::desktop::platform {

class MountTable {
 public:
  virtual ~MountTable() = default;
  // The mount points of real file systems, in the table's order, each once.
  virtual std::vector<std::filesystem::path> roots() const = 0;
};

// Reads /proc/self/mountinfo at each call.
class LinuxMountTable final : public MountTable {
 public:
  std::vector<std::filesystem::path> roots() const override;
};

// The process's table (a LinuxMountTable).
const MountTable& system_mount_table();

// A fixed list, for tests.
class FakeMountTable final : public MountTable {
 public:
  explicit FakeMountTable(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
  std::vector<std::filesystem::path> roots() const override { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

// True for file system types that hold no user files (proc, sysfs, tmpfs, cgroup,
// squashfs images and the like).
bool is_pseudo_file_system(std::string_view type);

// The mount points of the real file systems in a mountinfo text, in order, each
// once. Lines that do not parse are skipped. Octal escapes (\040 for a space) are
// decoded.
std::vector<std::filesystem::path> parse_mountinfo(std::string_view text);

}  // namespace quorbelle::desktop::platform
