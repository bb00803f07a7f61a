/*
 * Parses the kernel's mountinfo text into MountEntry records and classifies them. Each line is
 * split at spaces, the fields after the lone "-" give type and source, and escaped bytes are
 * restored. Drive kind, storage kind and label follow a mount to its block device: the device
 * numbers lead to a folder under the sys root, or the /dev node does when the major is zero. The
 * files in that folder (partition, removable, queue/rotational, device/driver, device/vendor) and
 * its path decide the answer. SysRoots sets where /sys and /dev are read.
 */
#include "platform/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace kv {

namespace {

// Matches whole path components only: "/home/a" is under "/home" but "/homework" is not, and "/"
// contains any absolute path.
bool starts_with_dir(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with('/');
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size()) {
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        // Three octal digits give one byte: "\040" gives 32, a space; values above 255 are copied
        // as written.
        int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
        if (v < 256) {
          out.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// udev writes unsafe label bytes as \xNN.
std::string unescape_hex(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      unsigned v = 0;
      // Exactly two hex digits must follow \x, so "My\x20Disk" reads "My Disk"; anything else is
      // copied unchanged.
      auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16);
      if (ec == std::errc() && p == s.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // Runs of spaces yield no empty fields; tabs stay inside fields.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file and keeps what was read, so only a failed open
    // gives none.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> first_word(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  size_t end = text->find_first_of(" \t\r\n");
  // Takes the text up to the first blank or newline: "1\n" gives "1", and text without one is
  // returned whole.
  return text->substr(0, end);
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The block device behind a mount. The mountinfo numbers name it directly, except for file systems
// that report a virtual device (btrfs), where the source node tells it.
std::optional<std::pair<unsigned, unsigned>> block_device(const MountEntry& m, const SysRoots& roots) {
  if (m.major != 0) return std::pair{m.major, m.minor};
  if (!m.source.starts_with("/dev/")) return std::nullopt;
  struct stat st {};
  // Turns "/dev/sda1" into roots.dev + "/sda1"; only a block device node counts.
  std::string node = roots.dev + m.source.substr(4);
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return std::pair{static_cast<unsigned>(major(st.st_rdev)), static_cast<unsigned>(minor(st.st_rdev))};
}

struct SysDevice {
  std::string dir;   // the device's own folder, canonical
  std::string disk;  // the whole disk's folder (the parent of a partition)
  std::string path;  // canonical path below the sys root, for the bus test
};

std::optional<SysDevice> sys_device(const MountEntry& m, const SysRoots& roots) {
  auto dev = block_device(m, roots);
  if (!dev) return std::nullopt;
  // <sys>/dev/block/8:2 links to the device's folder, and resolving the link gives the canonical
  // place the other files are read from.
  auto dir = real_path(fmt::format("{}/dev/block/{}:{}", roots.sys, dev->first, dev->second));
  if (!dir) return std::nullopt;
  SysDevice d;
  d.dir = *dir;
  d.disk = *dir;
  struct stat st {};
  // A partition's folder holds a partition file, and its parent folder is the whole disk, as
  // sda2's is sda.
  if (::stat((*dir + "/partition").c_str(), &st) == 0) d.disk = dir->substr(0, dir->rfind('/'));
  auto sys = real_path(roots.sys);
  // Made relative to the resolved sys root, so the bus test sees paths starting "/devices"; if
  // that root cannot be resolved, the full path is kept.
  d.path = (sys && starts_with_dir(*dir, *sys)) ? dir->substr(sys->size()) : *dir;
  return d;
}

bool is_ram_fs(std::string_view t) {
  return t == "tmpfs" || t == "ramfs";
}

// A virtual machine's disk reports rotational 1 whatever lies behind it, so that says nothing about
// seeks there. Known by the disk's driver (virtio, Xen, Hyper-V, VMware), its bus or its vendor.
bool virtual_disk(const SysDevice& d) {
  static constexpr std::string_view drivers[] = {"virtio_blk",   "virtio_scsi", "vbd",     "xen-blkfront",
                                                 "xen_blkfront", "hv_storvsc",  "storvsc", "vmw_pvscsi"};
  if (auto driver = real_path(d.disk + "/device/driver")) {
    const std::string name = base_name(*driver);
    if (std::find(std::begin(drivers), std::end(drivers), name) != std::end(drivers)) return true;
  }
  for (std::string_view bus : {"/virtio", "/vmbus", "/VMBUS", "/xen"})
    if (d.path.find(bus) != std::string::npos) return true;
  // first_word stops at blanks only, so a vendor field read as "VMware," needs its own entry.
  static constexpr std::string_view vendors[] = {"VMware", "VMware,", "Msft", "QEMU", "Xen", "0x1af4"};
  auto vendor = first_word(d.disk + "/device/vendor");
  return vendor && std::find(std::begin(vendors), std::end(vendors), *vendor) != std::end(vendors);
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = split_spaces(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto sep = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), std::string_view("-"));
    // Type and source must follow the separator, so at least three fields must start at it.
    if (f.size() < 6 || sep == f.end() || f.end() - sep < 3) continue;
    std::string_view devno = f[2];
    size_t colon = devno.find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry m;
    auto r1 = std::from_chars(devno.data(), devno.data() + colon, m.major);
    auto r2 = std::from_chars(devno.data() + colon + 1, devno.data() + devno.size(), m.minor);
    // Both numbers must fill their part exactly, so "8:2x" or ":2" drops the line.
    if (r1.ec != std::errc() || r2.ec != std::errc() || r1.ptr != devno.data() + colon ||
        r2.ptr != devno.data() + devno.size())
      continue;
    m.root = unescape_octal(f[3]);
    m.mount_point = unescape_octal(f[4]);
    m.fs_type = unescape_octal(sep[1]);
    m.source = unescape_octal(sep[2]);
    if (!m.mount_point.starts_with('/')) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<MountEntry>, OsError> read_mountinfo(const std::string& file) {
  // errno is cleared first, and since only a failed open gives none, errno then holds open's
  // error.
  errno = 0;
  auto text = read_small_file(file);
  if (!text) return std::unexpected(last_os_error());
  return parse_mountinfo(*text);
}

std::vector<MountEntry> unique_mount_points(const std::vector<MountEntry>& mounts) {
  std::vector<MountEntry> out;
  std::unordered_map<std::string, size_t> at;
  for (const MountEntry& m : mounts) {
    // The first entry for a point fixes its slot, and each later one overwrites it: "/a", "/b",
    // "/a" gives the last "/a" at position 0, then "/b".
    auto [it, fresh] = at.try_emplace(m.mount_point, out.size());
    if (fresh)
      out.push_back(m);
    else
      out[it->second] = m;
  }
  return out;
}

bool is_network_fs(std::string_view t) {
  static constexpr std::string_view kinds[] = {
      "nfs",       "nfs4",        "cifs",       "smb3",           "smbfs",
      "ncpfs",     "afs",         "9p",         "ceph",           "glusterfs",
      "lustre",    "davfs",       "fuse.sshfs", "fuse.glusterfs", "fuse.rclone",
      "fuse.s3fs", "fuse.davfs2", "fuse.ceph",  "fuse.smbnetfs",  "fuse.curlftpfs",
  };
  // Exact matches only, so fuse types are listed by their full name.
  return std::find(std::begin(kinds), std::end(kinds), t) != std::end(kinds);
}

bool is_pseudo_mount(const MountEntry& m) {
  static constexpr std::string_view pseudo[] = {
      "proc",        "sysfs",    "cgroup",     "cgroup2", "devpts",    "devtmpfs", "mqueue",  "tracefs",
      "securityfs",  "debugfs",  "pstore",     "bpf",     "autofs",    "configfs", "fusectl", "hugetlbfs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",    "selinuxfs", "squashfs", "nfsd",    "fuse.portal",
  };
  if (std::find(std::begin(pseudo), std::end(pseudo), m.fs_type) != std::end(pseudo)) return true;
  if (m.fs_type == "fuse.gvfsd-fuse" || m.fs_type == "fuse.lxcfs") return true;
  // An overlay at "/" is a container's whole file system; elsewhere it is an image layer of a runtime.
  if (m.fs_type == "overlay") return m.mount_point != "/";
  // A RAM file system under /dev, /proc, /sys or /run is runtime state, while one at /tmp or
  // elsewhere is kept.
  if (is_ram_fs(m.fs_type)) {
    for (std::string_view dir : {"/dev", "/proc", "/sys", "/run"})
      if (starts_with_dir(m.mount_point, dir)) return true;
  }
  return false;
}

const MountEntry* mount_of_path(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    // Each mount containing the path competes: "/home/a/x" with "/" and "/home" ends at "/home".
    if (!starts_with_dir(path, m.mount_point)) continue;
    // Equal length means the same point mounted again: the later one is the visible one.
    if (best == nullptr || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  return best;
}

std::string mount_drive_kind(const MountEntry& m, const SysRoots& roots) {
  if (is_network_fs(m.fs_type)) return "network";
  if (is_ram_fs(m.fs_type)) return "ram";
  if (m.fs_type == "iso9660") return "cdrom";
  auto dev = sys_device(m, roots);
  // Without a sys folder, a mount that still has a block device counts as fixed; with neither, it
  // is unknown.
  if (!dev) return block_device(m, roots) ? "fixed" : "unknown";
  // A disk named sr0 or similar is counted as cdrom.
  if (base_name(dev->disk).starts_with("sr")) return "cdrom";
  // An unreadable removable file compares unequal to "1" and falls through.
  if (first_word(dev->disk + "/removable") == "1") return "removable";
  // A USB or MMC bus in the device path also counts as removable, even when removable reads 0.
  if (dev->path.find("/usb") != std::string::npos || dev->path.find("/mmc") != std::string::npos)
    return "removable";
  return "fixed";
}

std::string mount_storage_kind(const MountEntry& m, const SysRoots& roots) {
  if (is_network_fs(m.fs_type) || is_ram_fs(m.fs_type)) return "unknown";
  auto dev = sys_device(m, roots);
  if (!dev) return "unknown";
  auto rot = first_word(dev->dir + "/queue/rotational");
  // A partition may lack queue/rotational, in which case the whole disk's file is read.
  if (!rot) rot = first_word(dev->disk + "/queue/rotational");
  // A rotating answer becomes unknown on a virtual disk, and any value other than 0 or 1, or none,
  // is unknown.
  if (rot == "1") return virtual_disk(*dev) ? "unknown" : "hdd";
  if (rot == "0") return "ssd";
  return "unknown";
}

std::string mount_label(const MountEntry& m, const SysRoots& roots) {
  std::vector<std::string> names;
  // Collects candidate names: the sys folder's name, the source node's name and, for a link such
  // as a mapper name, the name it resolves to.
  if (auto dev = sys_device(m, roots)) names.push_back(base_name(dev->dir));
  if (m.source.starts_with("/dev/")) {
    names.push_back(base_name(m.source));
    if (auto target = real_path(roots.dev + m.source.substr(4))) names.push_back(base_name(*target));
  }
  if (names.empty()) return "";
  std::string dir = roots.dev + "/disk/by-label";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string label;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    char buf[PATH_MAX];
    // readlink adds no terminator, so the target is taken by its length n. by-label links point to
    // names like "../../sda2" and are compared by their last part.
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    std::string target = base_name(std::string_view(buf, static_cast<size_t>(n)));
    if (std::find(names.begin(), names.end(), target) != names.end()) {
      // The entry name is the label with udev's \xNN escapes; the first match wins.
      label = unescape_hex(name);
      break;
    }
  }
  ::closedir(d);
  return label;
}

}  // namespace kv
