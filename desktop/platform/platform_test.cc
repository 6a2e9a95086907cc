/*
 * Checks mount table parsing, drive type detection, refused URL schemes and status texts. The
 * parser gets a fixed text, while the live table and the drive type probe run on the real machine.
 * Where a block device must decide, the probe is given a made-up sysfs tree, tied to a real
 * temporary folder by that folder's device number, so no removable disk is needed.
 */
#include <fstream>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "desktop/platform/drive_type.h"
#include "desktop/platform/http_client.h"
#include "desktop/platform/mount_table.h"

namespace quorbelle::desktop::platform {
namespace {

namespace fs = std::filesystem;

TEST(MountTableTest, RealFileSystemsInTableOrderEachOnce) {
  // Ten lines give three roots. proc, sysfs, tmpfs and squashfs are dropped by type, the second
  // vfat line repeats a mount point already listed, the garbage line does not parse and the last
  // mount point is not absolute. The optional fields before the lone dash vary from none to two
  // (shared:2 master:1), so the type has no fixed column.
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
      "25 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "27 25 0:23 / /sys rw - sysfs sysfs rw\n"
      "30 25 0:25 / /run rw shared:2 master:1 - tmpfs tmpfs rw,mode=755\n"
      "40 25 8:17 / /media/ana/MY\\040DISK rw,nosuid - vfat /dev/sdb1 rw\n"
      "41 25 0:40 / /mnt/share rw - cifs //nas/share rw\n"
      "42 25 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "43 25 8:17 / /media/ana/MY\\040DISK rw - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "44 25 8:3 / relative rw - ext4 /dev/sda3 rw";
  const auto roots = parse_mountinfo(text);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], fs::path("/"));
  EXPECT_EQ(roots[1], fs::path("/media/ana/MY DISK"));
  EXPECT_EQ(roots[2], fs::path("/mnt/share"));
}

TEST(MountTableTest, TheLiveTableHoldsTheRootFolderOfTheProcess) {
  const auto roots = LinuxMountTable().roots();
  ASSERT_FALSE(roots.empty());
  for (const auto& root : roots) EXPECT_TRUE(root.is_absolute()) << root;
}

// A made-up /sys for the device of a temporary folder.
struct FakeSysfs {
  // The link dev/block/major:minor, named after the folder's own st_dev, leads to the device's
  // directory. For a partition that is sdz/sdz1, which holds a "partition" file, while the
  // removable flag stays one level up in sdz.
  explicit FakeSysfs(const fs::path& folder, bool partition, const char* removable) {
    struct stat st {};
    ::stat(folder.c_str(), &st);
    const fs::path disk = tmp / "devices" / "pci0" / "block" / "sdz";
    const fs::path device = partition ? disk / "sdz1" : disk;
    fs::create_directories(device);
    if (partition) std::ofstream(device / "partition") << "1\n";
    std::ofstream(disk / "removable") << removable;
    fs::create_directories(tmp / "dev" / "block");
    fs::create_symlink(device, tmp / "dev" / "block" / fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev)));
  }
  quorbelle::testing::TempDir tmp;
};

TEST(DriveTypeTest, TheBlockDevicesRemovableFlagDecides) {
  quorbelle::testing::TempDir folder;
  struct statfs fsinfo {};
  ASSERT_EQ(::statfs(folder.path().c_str(), &fsinfo), 0);
  DriveType by_fs;
  // by_fs has no initial value, so it is read only after a true return. A folder on tmpfs, for
  // example, ends here.
  if (drive_type_of_file_system(static_cast<long>(fsinfo.f_type), by_fs)) {
    EXPECT_EQ(LinuxDriveTypeProbe().drive_type(folder.path()), by_fs);
    GTEST_SKIP() << "the temporary folder's file system decides the type by itself";
  }
  FakeSysfs stick(folder.path(), true, "1\n");
  // None of these three components exists, so the answer has to come from the folder above them.
  EXPECT_EQ(LinuxDriveTypeProbe(stick.tmp.path()).drive_type(folder / "not" / "made" / "yet"), DriveType::kRemovable);
  FakeSysfs disk(folder.path(), false, "0\n");
  EXPECT_EQ(LinuxDriveTypeProbe(disk.tmp.path()).drive_type(folder.path()), DriveType::kFixed);
  // No sysfs entry (overlay and the like): a local file system, so fixed.
  EXPECT_EQ(LinuxDriveTypeProbe(folder / "no-sysfs").drive_type(folder.path()), DriveType::kFixed);
}

TEST(DriveTypeTest, FileSystemTypesDecideNetworkOpticalAndMemory) {
  DriveType t;
  ASSERT_TRUE(drive_type_of_file_system(0x6969, t));
  EXPECT_EQ(t, DriveType::kRemote);
  ASSERT_TRUE(drive_type_of_file_system(static_cast<long>(0xFF534D42), t));
  EXPECT_EQ(t, DriveType::kRemote);
  ASSERT_TRUE(drive_type_of_file_system(0x9660, t));
  EXPECT_EQ(t, DriveType::kCdRom);
  ASSERT_TRUE(drive_type_of_file_system(0x01021994, t));
  EXPECT_EQ(t, DriveType::kRamDisk);
  EXPECT_FALSE(drive_type_of_file_system(0xEF53, t));  // ext4: the block device decides
}

TEST(DriveTypeTest, ARelativeNameOrNothingAtAllHasNoRoot) {
  EXPECT_EQ(LinuxDriveTypeProbe().drive_type("media"), DriveType::kNoRootDir);
  EXPECT_EQ(LinuxDriveTypeProbe().drive_type(""), DriveType::kNoRootDir);
}

TEST(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto file = (*client)->get("file:///etc/hostname");
  ASSERT_FALSE(file);
  auto gopher = (*client)->get("gopher://127.0.0.1:1/");
  EXPECT_FALSE(gopher);
}

TEST(HttpClientTest, StatusTextsNameCommonCodes) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A code without a known text gives the bare number, with no trailing space.
  EXPECT_EQ(http_status_text(299), "299");
}

}  // namespace
}  // namespace quorbelle::desktop::platform
