#include "platform/pathsearch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kv {

std::optional<std::string> find_program_in(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir[0] != '/' || name.empty() || name.find('/') != std::string_view::npos)
    return std::nullopt;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> find_program_on_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  if (!env) return std::nullopt;
  std::string_view rest(env);
  for (;;) {
    size_t colon = rest.find(':');
    if (auto hit = find_program_in(rest.substr(0, colon), name)) return hit;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace kv
