#include "platform/mounts.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMountinfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "23 27 0:6 / /dev rw - devtmpfs devtmpfs rw,size=100k\n"
    "25 23 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
    "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "28 27 8:17 / /media/usb\\040stick rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
    "29 27 0:40 / /mnt/nas rw - nfs4 nas:/export/photos rw,vers=4.2\n"
    "30 27 0:41 / /mnt/share rw - cifs //server/public rw\n"
    "31 27 11:0 / /media/cdrom ro - udf /dev/sr0 ro\n"
    "32 27 0:42 / /tmp rw - tmpfs tmpfs rw\n"
    "33 27 7:1 / /snap/core/123 ro - squashfs /dev/loop1 ro\n"
    "34 27 0:43 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw,lowerdir=/a:/b\n"
    "35 27 0:44 / /run/user/1000 rw - tmpfs tmpfs rw\n"
    "36 27 8:3 / /home rw - ext4 /dev/sda3 rw\n"
    "37 36 8:4 / /home rw - ext4 /dev/sda4 rw\n"
    "38 27 0:45 / /mnt/remote rw - fuse.sshfs user@host:/data rw\n"
    "39 27 179:1 / /media/card rw - exfat /dev/mmcblk0p1 rw\n"
    "40 27 8:33 / /media/reader rw - vfat /dev/sdc1 rw\n"
    "41 27 0:46 / /srv/image ro - iso9660 /dev/loop2 ro\n"
    "42 27 0:47 /@data /data rw - btrfs /dev/nvme0n1p2 rw\n"
    "this line is not a mount\n"
    "43 27 8:2 / /broken rw no-separator ext4 /dev/sda2\n";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-mounts-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A small /sys and /dev: an internal SSD with partitions, a USB disk, a card reader, an optical drive, an
// MMC card and an NVMe disk behind btrfs's virtual device number.
struct FakeSystem {
  TempDir tmp;
  SysRoots roots;

  void block(const std::string& devno, const std::string& parent_path, const std::string& disk,
             const std::string& part, const std::string& removable, const std::string& rotational) {
    fs::path disk_dir = tmp.path / "sys/devices" / parent_path / "block" / disk;
    write_file(disk_dir / "removable", removable + "\n");
    write_file(disk_dir / "queue/rotational", rotational + "\n");
    fs::path dev_dir = disk_dir;
    if (!part.empty()) {
      dev_dir = disk_dir / part;
      write_file(dev_dir / "partition", "1\n");
    }
    fs::create_directories(tmp.path / "sys/dev/block");
    fs::create_symlink(dev_dir, tmp.path / "sys/dev/block" / devno);
  }

  FakeSystem() {
    roots.sys = (tmp.path / "sys").string();
    roots.dev = (tmp.path / "dev").string();
    const std::string ata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    block("8:2", ata, "sda", "sda2", "0", "0");
    block("8:3", ata, "sda", "sda3", "0", "0");
    block("8:4", ata, "sda", "sda4", "0", "0");
    block("8:17", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", "sdb1", "0",
          "1");
    block("8:33", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "sdc", "sdc1", "1", "0");
    block("11:0", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "sr0", "", "1", "1");
    block("179:1", "platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001", "mmcblk0", "mmcblk0p1", "0", "0");
    block("259:2", "pci0000:00/0000:00:1d.0/0000:03:00.0/nvme/nvme0/nvme0n1", "nvme0n1", "nvme0n1p2", "0",
          "0");
    fs::create_directories(tmp.path / "dev/disk/by-label");
    fs::create_symlink("../../sdb1", tmp.path / "dev/disk/by-label/USB\\x20STICK");
    fs::create_symlink("../../sda2", tmp.path / "dev/disk/by-label/root");
    fs::create_symlink("../../nvme0n1p2", tmp.path / "dev/disk/by-label/data");
    // btrfs reports 0:47, so the source node names the device.
    std::string node = (tmp.path / "dev/nvme0n1p2").string();
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(259, 2)) != 0) mknod_failed = true;
  }
  bool mknod_failed = false;
};

TEST(Mountinfo, ParsesFieldsAndSkipsMalformedLines) {
  auto mounts = parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 20u);
  const MountEntry& usb = mounts[5];
  EXPECT_EQ(usb.mount_point, "/media/usb stick");  // octal escape undone
  EXPECT_EQ(usb.major, 8u);
  EXPECT_EQ(usb.minor, 17u);
  EXPECT_EQ(usb.fs_type, "vfat");  // optional fields before the separator skipped
  EXPECT_EQ(usb.source, "/dev/sdb1");
  EXPECT_EQ(mounts.back().root, "/@data");
  EXPECT_EQ(mounts.back().fs_type, "btrfs");
}

TEST(Mountinfo, ReadsTheFileGivenAndReportsAMissingOne) {
  TempDir tmp;
  write_file(tmp.path / "mountinfo", kMountinfo);
  auto mounts = read_mountinfo((tmp.path / "mountinfo").string());
  ASSERT_TRUE(mounts.has_value());
  EXPECT_EQ(mounts->size(), 20u);
  auto missing = read_mountinfo((tmp.path / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Mountinfo, ReadsTheLiveTable) {
  auto mounts = read_mountinfo();
  ASSERT_TRUE(mounts.has_value());
  EXPECT_NE(mount_of_path(*mounts, "/"), nullptr);
}

TEST(Mountinfo, EachMountPointOnceTheLastMountWins) {
  auto mounts = unique_mount_points(parse_mountinfo(kMountinfo));
  std::map<std::string, int> seen;
  for (const MountEntry& m : mounts) ++seen[m.mount_point];
  for (const auto& [point, n] : seen) EXPECT_EQ(n, 1) << point;
  const MountEntry* home = mount_of_path(mounts, "/home");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->source, "/dev/sda4");
}

TEST(Mountinfo, PseudoFileSystemsAreNoDrives) {
  std::map<std::string, bool> pseudo;
  for (const MountEntry& m : unique_mount_points(parse_mountinfo(kMountinfo)))
    pseudo[m.mount_point] = is_pseudo_mount(m);
  std::map<std::string, bool> want = {
      {"/proc", true},
      {"/sys", true},
      {"/dev", true},
      {"/dev/shm", true},
      {"/", false},
      {"/media/usb stick", false},
      {"/mnt/nas", false},
      {"/mnt/share", false},
      {"/media/cdrom", false},
      {"/tmp", false},
      {"/snap/core/123", true},
      {"/var/lib/docker/overlay2/abc/merged", true},
      {"/run/user/1000", true},
      {"/home", false},
      {"/mnt/remote", false},
      {"/media/card", false},
      {"/media/reader", false},
      {"/srv/image", false},
      {"/data", false},
  };
  EXPECT_EQ(pseudo, want);
  EXPECT_FALSE(is_pseudo_mount(MountEntry{0, 50, "/", "/", "overlay", "overlay"}));  // a container's root
}

TEST(Mountinfo, MountOfPathIsTheLongestFolderPrefix) {
  auto mounts = unique_mount_points(parse_mountinfo(kMountinfo));
  struct Case {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/", "/"},
      {"/home", "/home"},
      {"/home/ann/x", "/home"},
      {"/homework", "/"},  // a prefix that stops inside a name is no folder prefix
      {"/media/usb stick/DCIM", "/media/usb stick"},
      {"/dev/shm/q", "/dev/shm"},
  };
  for (const Case& c : cases) {
    const MountEntry* m = mount_of_path(mounts, c.path);
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->mount_point, c.mount) << c.path;
  }
  EXPECT_EQ(mount_of_path(mounts, "relative/path"), nullptr);
  EXPECT_EQ(mount_of_path(mounts, ""), nullptr);
}

TEST(Mountinfo, DriveKindsStorageKindsAndLabels) {
  FakeSystem sys;
  auto mounts = unique_mount_points(parse_mountinfo(kMountinfo));
  struct Case {
    const char* point;
    const char* kind;
    const char* storage;
    const char* label;
  } cases[] = {
      {"/", "fixed", "ssd", "root"},
      {"/home", "fixed", "ssd", ""},
      {"/media/usb stick", "removable", "hdd", "USB STICK"},  // on a USB bus although it says not removable
      {"/media/reader", "removable", "ssd", ""},              // says removable
      {"/media/card", "removable", "ssd", ""},                // on an MMC bus
      {"/media/cdrom", "cdrom", "hdd", ""},
      {"/srv/image", "cdrom", "unknown", ""},
      {"/mnt/nas", "network", "unknown", ""},
      {"/mnt/share", "network", "unknown", ""},
      {"/mnt/remote", "network", "unknown", ""},
      {"/tmp", "ram", "unknown", ""},
      {"/proc", "unknown", "unknown", ""},
  };
  for (const Case& c : cases) {
    const MountEntry* m = mount_of_path(mounts, c.point);
    ASSERT_NE(m, nullptr) << c.point;
    EXPECT_EQ(mount_drive_kind(*m, sys.roots), c.kind) << c.point;
    EXPECT_EQ(mount_storage_kind(*m, sys.roots), c.storage) << c.point;
    EXPECT_EQ(mount_label(*m, sys.roots), c.label) << c.point;
  }
}

TEST(Mountinfo, VirtualDeviceNumberResolvedThroughTheSourceNode) {
  FakeSystem sys;
  if (sys.mknod_failed) GTEST_SKIP() << "cannot create a block device node here";
  auto mounts = unique_mount_points(parse_mountinfo(kMountinfo));
  const MountEntry* m = mount_of_path(mounts, "/data");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mount_drive_kind(*m, sys.roots), "fixed");
  EXPECT_EQ(mount_storage_kind(*m, sys.roots), "ssd");
  EXPECT_EQ(mount_label(*m, sys.roots), "data");
}

TEST(Mountinfo, NoSysfsStillTellsABlockDeviceFromNone) {
  SysRoots nowhere{"/nonexistent-sys", "/nonexistent-dev"};
  EXPECT_EQ(mount_drive_kind(MountEntry{8, 2, "/", "/", "ext4", "/dev/sda2"}, nowhere), "fixed");
  EXPECT_EQ(mount_drive_kind(MountEntry{0, 51, "/", "/x", "fuse.foo", "foo"}, nowhere), "unknown");
  EXPECT_EQ(mount_storage_kind(MountEntry{8, 2, "/", "/", "ext4", "/dev/sda2"}, nowhere), "unknown");
}

}  // namespace
}  // namespace kv
