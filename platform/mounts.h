// Mounted file systems as drives: /proc/self/mountinfo parsed into entries, the pseudo file systems that
// hold no user data told apart, and each mount's drive kind, storage kind and label from /sys and /dev.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kv {

struct MountEntry {
  unsigned major = 0;  // st_dev of files on the mount; 0 for virtual devices (tmpfs, btrfs, nfs ...)
  unsigned minor = 0;
  std::string root;         // the mounted folder inside its file system; "/" for a whole file system
  std::string mount_point;  // unescaped
  std::string fs_type;      // "ext4", "fuse.sshfs"
  std::string source;       // "/dev/sda1", "nas:/export", "//nas/share"
};

// Where the device facts are read; tests point these at fixture folders.
struct SysRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
std::expected<std::vector<MountEntry>, OsError> read_mountinfo(
    const std::string& file = "/proc/self/mountinfo");

// A later mount on the same point hides the earlier one: keeps the last entry of each mount point, in the
// order the points first appear.
std::vector<MountEntry> unique_mount_points(const std::vector<MountEntry>& mounts);

// Kernel interfaces, system runtime folders, image layers: nothing a user would scan as a drive.
bool is_pseudo_mount(const MountEntry& m);
bool is_network_fs(std::string_view fs_type);

// The mount holding an absolute, normalised path: the longest mount point that is the path or one of its
// parent folders. Null when none is (a relative path, an empty table).
const MountEntry* mount_of_path(const std::vector<MountEntry>& mounts, std::string_view path);

// "fixed", "removable", "network", "cdrom", "ram" or "unknown".
std::string mount_drive_kind(const MountEntry& m, const SysRoots& roots = {});
// "hdd", "ssd" or "unknown"; a virtual machine's disk that claims to rotate is "unknown".
std::string mount_storage_kind(const MountEntry& m, const SysRoots& roots = {});
// The file system's label from <dev>/disk/by-label; empty when it has none there.
std::string mount_label(const MountEntry& m, const SysRoots& roots = {});

}  // namespace kv
