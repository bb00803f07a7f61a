// Where this user's trashes are (freedesktop.org Trash): the home trash and the per-mount ones, each
// accepted only when it is a real folder owned by this user.
#pragma once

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

}  // namespace kv
