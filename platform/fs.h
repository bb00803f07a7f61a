// File metadata for the scanners and rows: statx-based stat helpers, the attribute bits the tree
// understands, and the Linux stand-ins for folder compression and junction targets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

struct statx;

namespace kv {

// Attribute bits with the values the tree builder expects from a listing.
inline constexpr uint32_t ATTR_READONLY = 0x1;
inline constexpr uint32_t ATTR_HIDDEN = 0x2;
inline constexpr uint32_t ATTR_SYSTEM = 0x4;  // no Linux counterpart: never set here
inline constexpr uint32_t ATTR_DIR = 0x10;
inline constexpr uint32_t ATTR_SPARSE = 0x200;
inline constexpr uint32_t ATTR_REPARSE = 0x400;
inline constexpr uint32_t ATTR_COMPRESSED = 0x800;

struct FileStat {
  uint64_t size = 0;
  uint64_t alloc = 0;    // st_blocks * 512
  uint32_t mtime = 0;    // Unix seconds clamped to 0 .. 0xFFFFFFFF
  uint64_t file_id = 0;  // (st_dev, st_ino) mixed into 64 bits
  uint64_t dev = 0;
  uint32_t nlink = 0;
  uint32_t attributes = 0;  // ATTR_* for this entry
  bool is_dir = false;      // a real directory, never a link to one
  bool is_symlink = false;
};

uint32_t clamp_unix_seconds(int64_t seconds);
uint64_t mix_file_id(uint64_t dev, uint64_t ino);

// Attributes of an entry named `name` as the tree wants them. `parent_dev` is the device of the folder
// that lists the entry: a directory on another device is a mount point inside the scan.
uint32_t attributes_from_statx(std::string_view name, const struct statx& st,
                               std::optional<uint64_t> parent_dev);
FileStat file_stat_from_statx(std::string_view name, const struct statx& st,
                              std::optional<uint64_t> parent_dev);

// statx of `name` relative to `dirfd` without following a final symlink (AT_SYMLINK_NOFOLLOW,
// AT_STATX_DONT_SYNC).
std::expected<FileStat, OsError> stat_at(int dirfd, const std::string& name,
                                         std::optional<uint64_t> parent_dev);
// The same for a whole path (exact bytes); the entry's own name gives the hidden bit.
std::expected<FileStat, OsError> lstat_path(const std::string& path);

// The attributes of the entry at `path` (symlinks not followed), or none when it cannot be read.
std::optional<uint32_t> file_attributes(const std::string& path);

// The target of a junction: a symbolic link whose target is an absolute path naming a folder or
// nothing at all (its folder gone). Any other entry, a relative link or a link to a file answers
// none. The bytes are the link's exact target.
std::optional<std::string> junction_target(const std::string& path);

// Renames without replacing: EEXIST when `to` exists (checked, then renamed, where the file system
// lacks the flag). 0 or the errno.
int rename_noreplace(const std::string& from, const std::string& to);

// Creates the folder and any missing parents with mode 0700 (private to this user); an existing one is
// left as it is. The system's error text when a part cannot be made or is not a folder.
std::expected<void, std::string> make_private_dirs(const std::string& dir);

}  // namespace kv
