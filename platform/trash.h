// Where this user's trashes are (freedesktop.org Trash): the home trash and the per-mount ones, each
// accepted only when it is a real folder owned by this user.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kv {

struct TrashDir {
  std::string dir;     // holds files/ and info/
  std::string topdir;  // relative Path values are taken against it; empty for the home trash
};

// $XDG_DATA_HOME/Trash ($XDG_DATA_HOME absolute, else $HOME/.local/share); empty without a home.
std::string home_trash_path();

// A real folder (no link) owned by the effective user.
bool trash_dir_is_own(const std::string& dir);

// The trashes of one mount point that exist and are this user's: $topdir/.Trash/$uid when .Trash is a
// real sticky folder, then $topdir/.Trash-$uid.
std::vector<TrashDir> topdir_trashes(const std::string& topdir);

// The home trash (when it is this user's) and the trashes of every mount holding one of the absolute
// paths, each folder once.
std::vector<TrashDir> trashes_for_paths(const std::vector<std::string>& paths);

// The trash an item on this file system goes to, made (0700) when missing: the home trash for items on
// its file system, else $topdir/.Trash/$uid under a sticky .Trash, else $topdir/.Trash-$uid, where
// $topdir is the mount point holding the item. Refused (an errno) when the folder is a link, another
// user's or writable by others, or lies on another file system than the item.
std::expected<TrashDir, int> trash_for_put(const std::string& path);

// Whether an item under this mount point could go to a trash, without making one.
bool trash_possible_at(const std::string& mount_point);

// This user's existing trashes holding items of the file system mounted at `mount_point`.
std::vector<TrashDir> trashes_of_mount(const std::string& mount_point);

// The mount point holding an absolute path; empty when none.
std::string mount_point_of(const std::string& path);

}  // namespace kv
