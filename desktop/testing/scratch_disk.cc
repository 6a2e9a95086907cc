/*
 * Gives tests throwaway ext4 file systems and read-only bind mounts, using shell commands for mkfs
 * and the loop mount, and direct system calls for the rest. Both constructors enter the private
 * mount namespace first and return early on any failure, so a caller has to check ok() before
 * relying on the object. Filling and unfilling work through one filler file inside the mount, and
 * each destructor detaches only what its constructor mounted.
 */
#include "desktop/testing/scratch_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace quorbelle::desktop::testing {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

constexpr const char* kFillerName = ".scratch-filler";

}  // namespace

bool scratch_disks_available() {
  return ::geteuid() == 0 && sh("command -v mkfs.ext4") && sh("command -v mount") && enter_private_mounts();
}

bool enter_private_mounts() {
  // Kept per thread because unshare moves only the calling thread. -1 means not tried yet, 0
  // refused, 1 entered; a refusal is remembered and not tried again.
  static thread_local int entered = -1;
  if (entered < 0) {
    // A new mount namespace can still share propagation with the old one, so the whole tree is
    // made private before anything is mounted in it.
    entered = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  return entered == 1;
}

ScratchDisk::ScratchDisk(const fs::path& image_dir, const fs::path& mount_point, std::uint64_t bytes)
    : image_(image_dir / fmt::format("{}.ext4", mount_point.filename().string())), mount_point_(mount_point) {
  if (!enter_private_mounts()) return;
  std::error_code ec;
  fs::create_directories(mount_point_, ec);
  fs::create_directories(image_dir, ec);
  {
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    if (!sized) return;
  }
  // No reserved blocks, and the journal and its own small files only.
  if (!sh(fmt::format("mkfs.ext4 -q -F -m 0 -E lazy_itable_init=0,lazy_journal_init=0 {}", quoted(image_)))) return;
  mounted_ = sh(fmt::format("mount -o loop {} {}", quoted(image_), quoted(mount_point_)));
  if (mounted_) {
    // The folder the mount put there is root's; the nodes make their own in it.
    fs::permissions(mount_point_, fs::perms::owner_all, ec);
    fs::remove_all(mount_point_ / "lost+found", ec);
  }
}

ScratchDisk::~ScratchDisk() {
  if (mounted_) (void)::umount2(mount_point_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(image_, ec);
}

std::uint64_t ScratchDisk::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(mount_point_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool ScratchDisk::fill(std::uint64_t left) {
  const std::uint64_t free = free_bytes();
  if (free <= left) return true;
  const fs::path filler = mount_point_ / kFillerName;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const off_t had = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // Growing from the filler's present size lets a second call add to the first. With 100 MiB free
  // and `left` at 10 MiB, 90 MiB are appended after `had`; the early return above keeps the
  // subtraction from wrapping.
  const int rc = ::posix_fallocate(fd, had, static_cast<off_t>(free - left));
  ::close(fd);
  return rc == 0 && free_bytes() <= left;
}

void ScratchDisk::unfill() {
  std::error_code ec;
  fs::remove(mount_point_ / kFillerName, ec);
}

ReadOnlyFolder::ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
  if (!enter_private_mounts()) return;
  if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  // Linux ignores the read-only flag on the call that creates a bind mount, so it takes this
  // second, remounting call. If that fails, the writable bind is detached again.
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    (void)::umount2(folder_.c_str(), MNT_DETACH);
    return;
  }
  mounted_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace quorbelle::desktop::testing
