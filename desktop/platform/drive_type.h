#pragma once
// What kind of drive holds a folder, in the classes Windows' GetDriveType reports,
// found on Linux from the folder's file system (statfs) and its block device's
// sysfs entry (stat, /sys/dev/block/<major>:<minor>).
#include <filesystem>

namespace quorbelle::desktop::platform {

enum class DriveType {
  kUnknown,
  kNoRootDir,  // a relative or empty path: no drive to ask
  kRemovable,  // the block device reports itself removable (sticks, card readers)
  kFixed,      // any other block device
  kRemote,     // a network file system (NFS, SMB/CIFS, FUSE such as sshfs)
  kCdRom,      // ISO 9660 or UDF
  kRamDisk,    // tmpfs, ramfs
};

class DriveTypeProbe {
 public:
  virtual ~DriveTypeProbe() = default;
  virtual DriveType drive_type(const std::filesystem::path& folder) const = 0;
};

// Asks the system about the folder, or its nearest existing ancestor when the
// folder does not exist yet. A relative path names no drive (as on Windows, where
// a bare folder name has no root directory).
class LinuxDriveTypeProbe final : public DriveTypeProbe {
 public:
  // `sysfs` is where the kernel's /sys is (tests point it at a made-up tree).
  explicit LinuxDriveTypeProbe(std::filesystem::path sysfs = "/sys") : sysfs_(std::move(sysfs)) {}
  DriveType drive_type(const std::filesystem::path& folder) const override;

 private:
  std::filesystem::path sysfs_;
};

const DriveTypeProbe& system_drive_type_probe();

// A fixed answer, for tests.
class FakeDriveTypeProbe final : public DriveTypeProbe {
 public:
  explicit FakeDriveTypeProbe(DriveType type) : type_(type) {}
  DriveType drive_type(const std::filesystem::path&) const override { return type_; }

 private:
  DriveType type_;
};

// The class of a file system by its statfs magic number, when that decides it
// (network, optical, RAM); nothing for block-device file systems.
bool drive_type_of_file_system(long magic, DriveType& out);

}  // namespace quorbelle::desktop::platform
