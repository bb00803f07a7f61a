/*
 * Linux wrappers for walking directory trees. They open directories by fd without following links,
 * stat with statx and clamp modification times to 32 bits, and list raw entries through getdents64
 * into a caller's buffer. Mount detection compares mount ids and falls back to device numbers.
 * Failures come back as errno values.
 */
#include "platform/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kv::platform {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Every open adds O_RDONLY, O_DIRECTORY and O_CLOEXEC, so a non-directory fails. EINTR is retried,
// and any other failure returns its errno.
static std::expected<UniqueFd, int> open_flags(int dir, const char* path, int flags) {
  for (;;) {
    int fd = ::openat(dir, path, flags | O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<UniqueFd, int> open_dir_path(const std::string& path) {
  return open_flags(AT_FDCWD, path.c_str(), 0);
}

std::expected<UniqueFd, int> open_dir_at(int parent_fd, const std::string& name) {
  // O_NOFOLLOW makes a symlink entry fail instead of opening its target.
  return open_flags(parent_fd, name.c_str(), O_NOFOLLOW);
}

std::expected<UniqueFd, int> open_dir_path_nofollow(const std::string& path) {
  auto fd = open_flags(AT_FDCWD, path.c_str(), O_NOFOLLOW);
  // The whole-path open refuses a link only in the last component. The component walk below runs
  // only for absolute paths that hit ENAMETOOLONG.
  if (fd || fd.error() != ENAMETOOLONG || path.empty() || path.front() != '/') return fd;
  // Past PATH_MAX the kernel takes no whole path: go down one component at a time, following no link.
  auto cur = open_flags(AT_FDCWD, "/", 0);
  size_t pos = 1;
  while (cur && pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    // Empty components from repeated slashes are skipped; a failed step leaves cur holding the
    // error and ends the loop.
    if (end > pos) cur = open_flags(cur->get(), path.substr(pos, end - pos).c_str(), O_NOFOLLOW);
    pos = end + 1;
  }
  return cur;
}

std::expected<PathStat, int> stat_dir_fd(int fd) {
  struct statx sx {};
  // AT_EMPTY_PATH stats the open fd itself; AT_STATX_DONT_SYNC allows cached attributes rather
  // than a refresh from a remote file system.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MTIME, &sx) != 0)
    return std::unexpected(errno);
  return PathStat{S_ISDIR(sx.stx_mode), clamp_mtime(sx.stx_mtime.tv_sec)};
}

std::expected<PathStat, int> stat_follow(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MTIME, &sx) != 0)
    return std::unexpected(errno);
  return PathStat{S_ISDIR(sx.stx_mode), clamp_mtime(sx.stx_mtime.tv_sec)};
}

std::optional<uint64_t> used_inodes(const std::string& path) {
  struct statvfs v {};
  // No answer when the file system reports no inode total, or more free inodes than the total.
  if (::statvfs(path.c_str(), &v) != 0 || v.f_files == 0 || v.f_ffree > v.f_files) return std::nullopt;
  return static_cast<uint64_t>(v.f_files - v.f_ffree);
}

uint64_t physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  // 0 when either sysconf value is unavailable.
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

// Given a thread id, setpriority on Linux changes only the calling thread's nice value, here to
// 10.
void lower_thread_priority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

static uint64_t dev_of(const struct statx& sx) {
  return makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

std::expected<FsIdentity, int> fs_identity(int dir_fd) {
  struct statx sx {};
  if (::statx(dir_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
    return std::unexpected(errno);
  FsIdentity id;
  id.dev = dev_of(sx);
  // The mount id counts only when the kernel set STATX_MNT_ID in the returned mask.
  id.has_mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0;
  id.mnt_id = id.has_mnt_id ? sx.stx_mnt_id : 0;
  return id;
}

bool is_mount_point(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A path without '/' or ending in '/' is never a mount point. For "/mnt" the parent is "/" and
  // the entry is "mnt".
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  auto parent = open_dir_path_nofollow(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (!parent) return false;
  auto home = fs_identity(parent->get());
  EntryStat e;
  return home && stat_entry(parent->get(), path.c_str() + slash + 1, DT_UNKNOWN, *home, e) && e.is_mount;
}

uint32_t clamp_mtime(int64_t secs) {
  if (secs < 0) return 0;
  if (secs > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(secs);
}

long read_dir_chunk(int fd, ListBuffer& buf) {
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.bytes, sizeof buf.bytes);
    if (n >= 0) return n;
    // Returns the bytes filled, 0 at the end of the directory, or a negated errno.
    if (errno != EINTR) return -errno;
  }
}

// Only what a node needs; automounts are not triggered, since they would be another file system anyway.
static constexpr unsigned STAT_MASK = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE |
                                      STATX_BLOCKS | STATX_MTIME | STATX_MNT_ID;
static constexpr int STAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;

bool stat_entry(int dir_fd, const char* name, unsigned char d_type, const FsIdentity& home, EntryStat& out) {
  out = EntryStat{};
  out.name = name;
  struct statx sx;
  if (::statx(dir_fd, name, STAT_FLAGS, STAT_MASK, &sx) != 0) {
    // ENOENT means the entry vanished after listing, so it is dropped. Other errors keep it, with
    // its type from d_type and the errno recorded.
    if (errno == ENOENT) return false;
    out.stat_errno = errno;
    out.is_dir = d_type == DT_DIR;
    out.is_symlink = d_type == DT_LNK;
    return true;
  }
  out.mode = sx.stx_mode;
  out.is_dir = S_ISDIR(sx.stx_mode);
  out.is_symlink = S_ISLNK(sx.stx_mode);
  // A link's length is that of its target's path, not a size anyone could free; its blocks still count.
  out.size = out.is_symlink ? 0 : sx.stx_size;
  // statx block counts are in 512-byte units whatever the file system's block size.
  out.alloc = sx.stx_blocks * 512;
  out.ino = sx.stx_ino;
  out.dev = dev_of(sx);
  out.nlink = sx.stx_nlink;
  out.mtime = clamp_mtime(sx.stx_mtime.tv_sec);
  // A bind mount of the same file system keeps the device number, so the mount id decides; the device
  // is only a fallback, since overlay files may report their lower layer's device.
  bool mount_root =
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  bool other_mount =
      home.has_mnt_id && (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id != home.mnt_id : out.dev != home.dev;
  // A link is never a mount point itself; link_to_dir follows it to see whether it leads to a
  // directory.
  out.is_mount = !out.is_symlink && (mount_root || other_mount);
  if (out.is_symlink) {
    struct statx target;
    out.link_to_dir = ::statx(dir_fd, name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &target) == 0 &&
                      S_ISDIR(target.stx_mode);
  }
  return true;
}

}  // namespace kv::platform
