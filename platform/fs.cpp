/*
 * Turns statx results into FileStat records carrying the attribute bits the tree uses, and wraps
 * several path operations: statting entries without following links, reading a junction's target,
 * renaming without replacing and creating private folders. stat_at and lstat_path share one statx
 * mask and one conversion, then add the folder bit for a link whose target is a folder.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kv {

uint32_t clamp_unix_seconds(int64_t seconds) {
  // Times before 1970 become 0 and later ones saturate: -5 gives 0, 2^33 gives 0xFFFFFFFF.
  if (seconds < 0) return 0;
  if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(seconds);
}

uint64_t mix_file_id(uint64_t dev, uint64_t ino) {
  // Spread the device over all bits so that equal inode numbers on two devices differ.
  uint64_t d = dev + 0x9E3779B97F4A7C15ull;
  // Only the device is scrambled and the inode is XORed in unchanged, so distinct inodes on one
  // device always give distinct ids.
  d = (d ^ (d >> 30)) * 0xBF58476D1CE4E5B9ull;
  d = (d ^ (d >> 27)) * 0x94D049BB133111EBull;
  d ^= d >> 31;
  return ino ^ d;
}

uint32_t attributes_from_statx(std::string_view name, const struct statx& st,
                               std::optional<uint64_t> parent_dev) {
  uint32_t a = 0;
  if (!name.empty() && name.front() == '.') a |= ATTR_HIDDEN;
  bool dir = S_ISDIR(st.stx_mode);
  bool link = S_ISLNK(st.stx_mode);
  if (dir) a |= ATTR_DIR;
  if (!(st.stx_mode & S_IWUSR)) a |= ATTR_READONLY;
  if (link) a |= ATTR_REPARSE;
  if (dir) {
    uint64_t dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    bool mount_root =
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    // Without a parent device no folder is marked; with one, a mount root or a folder on another
    // device gets the reparse bit, like a link.
    if (parent_dev && (mount_root || dev != *parent_dev)) a |= ATTR_REPARSE;
  }
  if ((st.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (st.stx_attributes & STATX_ATTR_COMPRESSED))
    a |= ATTR_COMPRESSED;
  // Fewer allocated bytes than the length means holes: 8 blocks (4096 bytes) behind a 1 MB size
  // sets the sparse bit.
  if (!dir && !link && st.stx_blocks * 512 < st.stx_size) a |= ATTR_SPARSE;
  return a;
}

FileStat file_stat_from_statx(std::string_view name, const struct statx& st,
                              std::optional<uint64_t> parent_dev) {
  FileStat f;
  f.size = S_ISLNK(st.stx_mode) ? 0 : st.stx_size;  // a link's length is its target path's
  f.alloc = st.stx_blocks * 512;
  f.mtime = clamp_unix_seconds(st.stx_mtime.tv_sec);
  f.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  f.file_id = mix_file_id(f.dev, st.stx_ino);
  f.nlink = st.stx_nlink;
  f.attributes = attributes_from_statx(name, st, parent_dev);
  f.is_dir = S_ISDIR(st.stx_mode);
  f.is_symlink = S_ISLNK(st.stx_mode);
  return f;
}

namespace {

constexpr unsigned STAT_MASK =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME;

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A link to a folder is listed as a reparse folder: shown as a folder, never entered.
void add_link_dir(FileStat& f, int dirfd, const char* name) {
  struct stat target {};
  // Flags 0 follow the link; a dangling link or a link to a file keeps only the reparse bit.
  if (fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) f.attributes |= ATTR_DIR;
}

}  // namespace

std::expected<FileStat, OsError> stat_at(int dirfd, const std::string& name,
                                         std::optional<uint64_t> parent_dev) {
  struct statx st {};
  if (statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STAT_MASK, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  FileStat f = file_stat_from_statx(name, st, parent_dev);
  if (f.is_symlink) add_link_dir(f, dirfd, name.c_str());
  return f;
}

std::expected<FileStat, OsError> lstat_path(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STAT_MASK, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  // No parent device here, so a whole path is never marked as a mount point.
  FileStat f = file_stat_from_statx(last_component(path), st, std::nullopt);
  if (f.is_symlink) add_link_dir(f, AT_FDCWD, path.c_str());
  return f;
}

std::optional<uint32_t> file_attributes(const std::string& path) {
  auto st = lstat_path(path);
  if (!st) return std::nullopt;
  return st->attributes;
}

std::optional<std::string> junction_target(const std::string& path) {
  struct stat ls {};
  if (lstat(path.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return std::nullopt;
  std::string target(4096, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  // A target filling the whole buffer may be cut short, so it is refused like a failed read.
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  if (target.front() != '/') return std::nullopt;
  // A far folder deleted by hand still leaves a junction, which the move back must name.
  struct stat ts {};
  // stat follows the link: ENOENT means the target is gone and still counts; other errors answer
  // none.
  if (stat(path.c_str(), &ts) != 0) return errno == ENOENT ? std::optional(target) : std::nullopt;
  if (!S_ISDIR(ts.st_mode)) return std::nullopt;
  return target;
}

int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only EINVAL or ENOSYS, taken as the flag being unsupported, fall back to checking and then
  // renaming.
  if (err != EINVAL && err != ENOSYS) return err;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

std::expected<void, std::string> make_private_dirs(const std::string& dir) {
  auto is_dir = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (dir.empty()) return std::unexpected(os_error_text(ENOENT));
  // An existing folder returns at once, its mode left untouched.
  if (is_dir(dir)) return {};
  // Each prefix ending before a slash is made, then the whole path: "/a/b" tries "/a" then "/a/b";
  // starting at 1 skips the root.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0) {
      int err = errno;
      // An existing part passes only as a folder; an existing file is reported as ENOTDIR.
      if (err != EEXIST || !is_dir(part))
        return std::unexpected(os_error_text(err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

}  // namespace kv
