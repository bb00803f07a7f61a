/*
 * Tests the mount table layer against kMountinfo, a fixture table, and a FakeSystem whose roots
 * stand in for sysfs and /dev. It covers parsing and reading mountinfo, removing duplicate mount
 * points, spotting pseudo file systems, finding a path's mount, and classifying drive kind,
 * storage kind and label. Most cases first pass the parsed table through unique_mount_points, then
 * look entries up with mount_of_path. Classification reads only the roots passed in, so the
 * results hold on any machine except in the tests that read the live table.
 */
#include "platform/mounts.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "fixtures/mount_fixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

using namespace mountfix;

TEST(Mountinfo, ParsesFieldsAndSkipsMalformedLines) {
  auto mounts = parse_mountinfo(kMountinfo);
  // Malformed lines are dropped, leaving 20 entries.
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
  // A missing file is reported as an error with ENOENT.
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Mountinfo, ReadsTheLiveTable) {
  auto mounts = read_mountinfo();
  ASSERT_TRUE(mounts.has_value());
  // Any live table must hold a mount for "/".
  EXPECT_NE(mount_of_path(*mounts, "/"), nullptr);
}

// After removing duplicates each point appears once, and the /home entry kept is the one whose
// source is /dev/sda4.
TEST(Mountinfo, EachMountPointOnceTheLastMountWins) {
  auto mounts = unique_mount_points(parse_mountinfo(kMountinfo));
  std::map<std::string, int> seen;
  for (const MountEntry& m : mounts) ++seen[m.mount_point];
  for (const auto& [point, n] : seen) EXPECT_EQ(n, 1) << point;
  const MountEntry* home = mount_of_path(mounts, "/home");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->source, "/dev/sda4");
}

// /tmp is not pseudo, though it is a RAM file system, while /dev/shm and /run/user/1000 are. An
// overlay mounted at "/" is a container's root and must not count as pseudo.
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

// Only whole folder names count as a prefix, and a relative or empty path finds no mount.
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

// Drive kind, storage kind and label all come from FakeSystem's roots; the notes on the cases give
// the reason each one is removable.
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

// The test is skipped when FakeSystem could not create its device node; /data is resolved through
// its source node under the fake /dev root.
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

// Three fake disks are built with the same last two values given to sys.block and differ only in
// their device links, driver link and vendor text. The virtio and VMware disks give "unknown", the
// SATA disk "hdd", and FakeSystem's own sda2 "ssd".
TEST(Mountinfo, AVirtualDiskThatClaimsToRotateIsUnknown) {
  FakeSystem sys;
  const fs::path devices = fs::path(sys.roots.sys) / "devices";
  // virtio-blk: the disk's device is the virtio device, its driver virtio_blk.
  sys.block("254:0", "pci0000:00/0000:00:02.0/virtio1", "vda", "", "0", "1");
  mountfix::write_file(devices / "bus/virtio/drivers/virtio_blk/bind", "");
  fs::create_directory_symlink("../../../virtio1",
                               devices / "pci0000:00/0000:00:02.0/virtio1/block/vda/device");
  fs::create_directory_symlink(devices / "bus/virtio/drivers/virtio_blk",
                               devices / "pci0000:00/0000:00:02.0/virtio1/driver");
  // A SCSI disk of a VMware machine: only its vendor tells.
  const std::string scsi = "pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0";
  sys.block("8:49", scsi, "sdd", "sdd1", "0", "1");
  mountfix::write_file(devices / scsi / "vendor", "VMware  \n");
  fs::create_directory_symlink("../../../2:0:0:0", devices / scsi / "block/sdd/device");
  // A real SATA disk that rotates.
  const std::string sata = "pci0000:00/0000:00:17.0/ata5/host4/target4:0:0/4:0:0:0";
  sys.block("8:65", sata, "sde", "sde1", "0", "1");
  mountfix::write_file(devices / sata / "vendor", "ATA     \n");
  fs::create_directory_symlink("../../../4:0:0:0", devices / sata / "block/sde/device");

  struct Case {
    MountEntry m;
    const char* storage;
  } cases[] = {
      {{254, 0, "/", "/", "ext4", "/dev/vda"}, "unknown"},
      {{8, 49, "/", "/vm", "ext4", "/dev/sdd1"}, "unknown"},
      {{8, 65, "/", "/disk", "ext4", "/dev/sde1"}, "hdd"},
      {{8, 2, "/", "/ssd", "ext4", "/dev/sda2"}, "ssd"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_storage_kind(c.m, sys.roots), c.storage) << c.m.mount_point;
}

TEST(Mountinfo, NoSysfsStillTellsABlockDeviceFromNone) {
  // With no sysfs, a nonzero major still gives "fixed" and major 0 gives "unknown", but storage
  // kind cannot be told.
  SysRoots nowhere{"/nonexistent-sys", "/nonexistent-dev"};
  EXPECT_EQ(mount_drive_kind(MountEntry{8, 2, "/", "/", "ext4", "/dev/sda2"}, nowhere), "fixed");
  EXPECT_EQ(mount_drive_kind(MountEntry{0, 51, "/", "/x", "fuse.foo", "foo"}, nowhere), "unknown");
  EXPECT_EQ(mount_storage_kind(MountEntry{8, 2, "/", "/", "ext4", "/dev/sda2"}, nowhere), "unknown");
}

}  // namespace
}  // namespace kv
