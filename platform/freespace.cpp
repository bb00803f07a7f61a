/*
 * Climbs from a path to its nearest existing folder and reports the free bytes statvfs gives
 * unprivileged users there.
 */
#include "platform/freespace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace kv {

std::optional<std::string> nearest_existing_folder(const std::string& path) {
  std::filesystem::path p = std::filesystem::absolute(path);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p.string();
    // Reached only at the root, which has no relative part; absolute() makes every climb end
    // there.
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

std::optional<uint64_t> free_bytes_near(const std::string& path) {
  auto dir = nearest_existing_folder(path);
  if (!dir) return std::nullopt;
  struct statvfs sv;
  if (::statvfs(dir->c_str(), &sv) != 0) return std::nullopt;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace kv
