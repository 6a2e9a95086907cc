#include "desktop/platform/drive_type.h"

#include <optional>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "core/base/file_io.h"

namespace quorbelle::desktop::platform {
namespace {

namespace fs = std::filesystem;

// statfs magic numbers (linux/magic.h and the file systems' own headers).
constexpr long kNfs = 0x6969;
constexpr long kSmb = 0x517B;
constexpr long kCifs = static_cast<long>(0xFF534D42);
constexpr long kSmb2 = static_cast<long>(0xFE534D42);
constexpr long kFuse = 0x65735546;
constexpr long kAfs = 0x5346414F;
constexpr long kCeph = 0x00C36400;
constexpr long kCoda = 0x73757245;
constexpr long kNcp = 0x564C;
constexpr long kV9fs = 0x01021997;
constexpr long kIso9660 = 0x9660;
constexpr long kUdf = 0x15013346;
constexpr long kTmpfs = 0x01021994;
constexpr long kRamfs = static_cast<long>(0x858458F6);

// The folder itself, or the nearest ancestor that exists.
std::optional<fs::path> existing_ancestor(const fs::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  fs::path p = folder;
  for (;;) {
    if (path_exists(p)) return p;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

bool sysfs_flag(const fs::path& file) {
  auto text = read_text_file(file);
  return text && !text->empty() && (*text)[0] == '1';
}

}  // namespace

bool drive_type_of_file_system(long magic, DriveType& out) {
  switch (magic) {
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kFuse:
    case kAfs:
    case kCeph:
    case kCoda:
    case kNcp:
    case kV9fs: out = DriveType::kRemote; return true;
    case kIso9660:
    case kUdf: out = DriveType::kCdRom; return true;
    case kTmpfs:
    case kRamfs: out = DriveType::kRamDisk; return true;
    default: return false;
  }
}

DriveType LinuxDriveTypeProbe::drive_type(const fs::path& folder) const {
  const auto path = existing_ancestor(folder);
  if (!path) return DriveType::kNoRootDir;
  struct statfs fsinfo {};
  if (::statfs(path->c_str(), &fsinfo) != 0) return DriveType::kUnknown;
  DriveType by_fs;
  if (drive_type_of_file_system(static_cast<long>(fsinfo.f_type), by_fs)) return by_fs;

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return DriveType::kUnknown;
  // File systems without a block device of their own (overlay, btrfs subvolumes)
  // have no sysfs entry; they are local, so they count as fixed.
  std::error_code ec;
  const fs::path link = sysfs_ / "dev" / "block" / fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  fs::path device = fs::canonical(link, ec);
  if (ec) return DriveType::kFixed;
  // A partition's flags are those of the disk that holds it.
  if (path_exists(device / "partition")) device = device.parent_path();
  return sysfs_flag(device / "removable") ? DriveType::kRemovable : DriveType::kFixed;
}

const DriveTypeProbe& system_drive_type_probe() {
  static const LinuxDriveTypeProbe probe;
  return probe;
}

}  // namespace quorbelle::desktop::platform
