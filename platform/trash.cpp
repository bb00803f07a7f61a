#include "platform/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/mounts.h"

namespace kv {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::string home_trash_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return join(xdg, "Trash");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return join(home, ".local/share/Trash");
  return {};
}

bool trash_dir_is_own(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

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
  if (trash_dir_is_own(home)) add({home, {}});
  auto mounts = read_mountinfo();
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
