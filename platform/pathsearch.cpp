/*
 * Locates executable programs. One private helper builds dir/name and tests it. The public lookups
 * either add an ownership and write-permission test, or walk the PATH folders in order.
 */
#include "platform/pathsearch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kv {

namespace {

// dir/name when dir is absolute and the name has no '/', with what stat (links followed) says of it.
std::optional<std::string> regular_file_in(std::string_view dir, std::string_view name, struct stat& st) {
  if (dir.empty() || dir[0] != '/' || name.empty() || name.find('/') != std::string_view::npos)
    return std::nullopt;
  std::string path(dir);
  // "/usr/bin/" and "/usr/bin" both give "/usr/bin/name".
  if (path.back() != '/') path += '/';
  path += name;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // AT_EACCESS checks with the effective user and group ids.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> find_program_in(std::string_view dir, std::string_view name) {
  struct stat st;
  return regular_file_in(dir, name, st);
}

std::optional<std::string> find_trusted_program_in(std::string_view dir, std::string_view name) {
  struct stat st;
  auto path = regular_file_in(dir, name, st);
  if (!path) return std::nullopt;
  // Mode 0775 is refused for its group write bit, while 0755 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::nullopt;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::nullopt;
  return path;
}

std::optional<std::vector<std::string>> path_folders() {
  const char* env = std::getenv("PATH");
  if (!env) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(env);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // "/usr/bin::bin:/bin" gives "/usr/bin" and "/bin"; a PATH that is set but empty gives an
    // empty list, not none.
    if (!entry.empty() && entry[0] == '/') out.emplace_back(entry);
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_program_on_path(std::string_view name) {
  // An unset PATH searches nothing.
  for (const std::string& dir : path_folders().value_or(std::vector<std::string>{}))
    if (auto hit = find_program_in(dir, name)) return hit;
  return std::nullopt;
}

}  // namespace kv
