/*
 * Finds and prepares trash folders: the home trash under XDG_DATA_HOME or ~/.local/share, and, per
 * mount, $topdir/.Trash/$uid (only under a sticky shared .Trash) or $topdir/.Trash-$uid. The first
 * half lists trashes that already exist and that the effective user owns. The second half creates
 * the layout for putting an item (trash_for_put); each folder must be the user's own, not writable
 * by group or others, and on the item's device, so the move can be a rename within one file
 * system. Mount data comes from read_mountinfo and mount_of_path.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/mounts.h"

namespace kv {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  // Avoids a doubled slash at the root: join("/", ".Trash") gives "/.Trash".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

// A relative XDG_DATA_HOME or HOME is ignored; the answer is empty when neither is absolute.
std::string home_trash_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return join(xdg, "Trash");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return join(home, ".local/share/Trash");
  return {};
}

bool trash_dir_is_own(const std::string& dir) {
  struct stat st {};
  // lstat means a link to a folder does not count; an empty path is never own.
  return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The shared-folder trash comes first, then .Trash-uid; both can be returned.
std::vector<TrashDir> topdir_trashes(const std::string& topdir) {
  std::vector<TrashDir> out;
  const std::string uid = std::to_string(::geteuid());
  const std::string shared = join(topdir, ".Trash");
  struct stat st {};
  // A shared .Trash only counts when it is a real folder with the sticky bit, so no other user can
  // swap our sub-folder.
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    std::string mine = join(shared, uid);
    if (trash_dir_is_own(mine)) out.push_back({mine, topdir});
  }
  std::string own = join(topdir, ".Trash-" + uid);
  if (trash_dir_is_own(own)) out.push_back({own, topdir});
  return out;
}

std::vector<TrashDir> trashes_for_paths(const std::vector<std::string>& paths) {
  std::vector<TrashDir> out;
  auto add = [&out](TrashDir t) {
    if (std::none_of(out.begin(), out.end(), [&](const TrashDir& o) { return o.dir == t.dir; }))
      out.push_back(std::move(t));
  };
  std::string home = home_trash_path();
  // The home trash comes first. add drops a second entry with the same folder, so two paths on one
  // mount list its trashes once.
  if (trash_dir_is_own(home)) add({home, {}});
  auto mounts = read_mountinfo();
  // When mountinfo cannot be read, only the home trash is returned.
  if (!mounts) return out;
  auto points = unique_mount_points(*mounts);
  for (const std::string& p : paths) {
    const MountEntry* m = mount_of_path(points, p);
    if (!m) continue;
    for (TrashDir& t : topdir_trashes(m->mount_point)) add(std::move(t));
  }
  return out;
}

}  // namespace kv

namespace kv {

namespace {

bool dir_is_safe(int fd_or_at, const char* name, dev_t* dev) {
  struct stat st {};
  if (::fstatat(fd_or_at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Stricter than trash_dir_is_own: group or other write permission also fails. The device is
  // reported for the same-device checks.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) return false;
  if (dev) *dev = st.st_dev;
  return true;
}

// Makes the folder (0700) when missing, then checks it.
int ensure_private_dir(const std::string& dir, dev_t* dev = nullptr) {
  // Returns an errno value. A folder that already exists is kept as it is, so the check afterwards
  // turns a foreign or writable one into EPERM.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return dir_is_safe(AT_FDCWD, dir.c_str(), dev) ? 0 : EPERM;
}

int ensure_trash_layout(const std::string& dir, dev_t item_dev) {
  dev_t dev = 0;
  if (int err = ensure_private_dir(dir, &dev)) return err;
  // EXDEV when the trash or one of its subfolders lies on another device than the item, for
  // example when "files" is itself a mount point.
  if (dev != item_dev) return EXDEV;
  for (const char* sub : {"files", "info"}) {
    dev_t sub_dev = 0;
    if (int err = ensure_private_dir(join(dir, sub), &sub_dev)) return err;
    if (sub_dev != item_dev) return EXDEV;
  }
  return 0;
}

// Makes the missing folders of a path (0700), as XDG_DATA_HOME may not exist yet.
int ensure_parents(const std::string& dir) {
  // Walks every prefix: "/h/a/.local/share" makes "/h", "/h/a", "/h/a/.local" and
  // "/h/a/.local/share" where missing.
  std::string so_far;
  size_t pos = 1;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    so_far = dir.substr(0, next);
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    pos = next + 1;
  }
  return 0;
}

// Walks up to the nearest existing ancestor, so a home trash that does not exist yet still has a
// device: a missing "/h/a/.local/share/Trash" takes the device of "/h/a/.local/share" or of a
// higher folder. A relative name without a slash gives none.
std::optional<dev_t> device_of_nearest(std::string path) {
  struct stat st {};
  while (!path.empty()) {
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (path == "/" && ::stat("/", &st) == 0) return st.st_dev;
  }
  return std::nullopt;
}

bool sticky_shared_trash(const std::string& topdir) {
  struct stat st {};
  const std::string shared = join(topdir, ".Trash");
  return ::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

}  // namespace

// Empty when mountinfo cannot be read or no mount matches.
std::string mount_point_of(const std::string& path) {
  auto mounts = read_mountinfo();
  if (!mounts) return {};
  auto points = unique_mount_points(*mounts);
  const MountEntry* m = mount_of_path(points, path);
  return m ? m->mount_point : std::string();
}

std::expected<TrashDir, int> trash_for_put(const std::string& path) {
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return std::unexpected(errno);
  const std::string home = home_trash_path();
  if (!home.empty()) {
    auto home_dev = device_of_nearest(home);
    // The home trash is used whenever its nearest existing ancestor shares the item's device; the
    // parents of the Trash folder are made first.
    if (home_dev && *home_dev == item.st_dev) {
      size_t slash = home.rfind('/');
      if (int err = ensure_parents(home.substr(0, slash))) return std::unexpected(err);
      if (int err = ensure_trash_layout(home, item.st_dev)) return std::unexpected(err);
      return TrashDir{home, {}};
    }
  }
  const std::string topdir = mount_point_of(path);
  if (topdir.empty()) return std::unexpected(ENOENT);
  const std::string uid = std::to_string(::geteuid());
  // A failure under the shared .Trash falls back to .Trash-uid, and only that second error is
  // returned.
  if (sticky_shared_trash(topdir)) {
    std::string mine = join(join(topdir, ".Trash"), uid);
    if (ensure_trash_layout(mine, item.st_dev) == 0) return TrashDir{mine, topdir};
  }
  std::string own = join(topdir, ".Trash-" + uid);
  if (int err = ensure_trash_layout(own, item.st_dev)) return std::unexpected(err);
  return TrashDir{own, topdir};
}

// Decides without creating anything. It answers true when the home trash shares the device, when
// an own trash exists, when the mount is writable and has a sticky shared .Trash, or when
// .Trash-uid is absent and the mount point is writable and searchable by the effective ids. A
// read-only mount gives false.
bool trash_possible_at(const std::string& mount_point) {
  const std::string home = home_trash_path();
  auto home_dev = home.empty() ? std::nullopt : device_of_nearest(home);
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return false;
  if (home_dev && *home_dev == st.st_dev) return true;
  if (!topdir_trashes(mount_point).empty()) return true;
  struct statvfs vfs {};
  if (::statvfs(mount_point.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) return false;
  const std::string uid = std::to_string(::geteuid());
  if (sticky_shared_trash(mount_point)) return true;
  struct stat own {};
  if (::lstat(join(mount_point, ".Trash-" + uid).c_str(), &own) == 0) return false;  // there, but not ours
  return ::faccessat(AT_FDCWD, mount_point.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::vector<TrashDir> trashes_of_mount(const std::string& mount_point) {
  std::vector<TrashDir> out;
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return out;
  const std::string home = home_trash_path();
  struct stat hs {};
  // stat follows links, and only trashes whose folder is on the mount point's own device are kept,
  // so a trash folder that is a separate mount is left out.
  if (trash_dir_is_own(home) && ::stat(home.c_str(), &hs) == 0 && hs.st_dev == st.st_dev)
    out.push_back({home, {}});
  for (TrashDir& t : topdir_trashes(mount_point)) {
    struct stat ts {};
    if (::stat(t.dir.c_str(), &ts) == 0 && ts.st_dev == st.st_dev &&
        std::none_of(out.begin(), out.end(), [&](const TrashDir& o) { return o.dir == t.dir; }))
      out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kv
