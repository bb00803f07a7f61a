/*
 * Builds a per-user folder name from $TMPDIR (only when absolute, else /tmp) plus the effective
 * uid and creates it 0700 when missing. It is accepted only when lstat shows a directory owned by
 * this user with no group or other permission bits.
 */
#include "platform/usertemp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kv {

std::expected<std::string, OsError> user_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && env[0] == '/' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = (base == "/" ? "" : base) + "/korvelund-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(OsError{0, "the temporary folder " + dir + " is not private to this user"});
  return dir;
}

}  // namespace kv
