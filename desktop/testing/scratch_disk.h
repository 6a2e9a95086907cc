#pragma once
// Small file systems of a test's own, for what a person's machine does when a
// disk fills or a folder turns read-only: an ext4 image in a temporary folder,
// loop-mounted, with no blocks held back for root (so the test, running as
// root, sees the disk as full when a person would). Every mount is made in a
// mount namespace private to the calling thread and to the processes and
// threads it starts afterwards, so that it ends with the test process however
// that ends; the destructors unmount it sooner. Call enter_private_mounts()
// before making network namespaces, so that their mounts live there too.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorbelle::desktop::testing {

namespace fs = std::filesystem;

// Root, mkfs.ext4, and mounts the machine allows (a container may not).
bool scratch_disks_available();
// Moves the calling thread into a mount namespace of its own (once); false when
// the system refuses.
bool enter_private_mounts();

class ScratchDisk {
 public:
  // An ext4 file system of `bytes` whose image lives in `image_dir`, mounted
  // at `mount_point` (made when missing).
  ScratchDisk(const fs::path& image_dir, const fs::path& mount_point, std::uint64_t bytes);
  ~ScratchDisk();
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;

  bool ok() const { return mounted_; }
  const fs::path& path() const { return mount_point_; }
  std::uint64_t free_bytes() const;
  // Takes the free space down to at most `left` bytes with one file of its own;
  // false when it cannot.
  bool fill(std::uint64_t left);
  // Gives that space back.
  void unfill();

 private:
  fs::path image_;
  fs::path mount_point_;
  bool mounted_ = false;
};

// `folder` mounted over itself read-only for the life of this object: even
// root cannot write there.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool ok() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

}  // namespace quorbelle::desktop::testing
