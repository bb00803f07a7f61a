/*
 * Looks up a file's owning uid with statx. Account names and home folders come from the passwd
 * database through one getpwuid_r helper that grows its buffer as needed.
 */
#include "platform/owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kv {

std::optional<uint32_t> file_owner_uid(const std::string& path) {
  struct statx st {};
  // The link itself is examined, not its target, and AT_STATX_DONT_SYNC lets network file systems
  // answer from cached attributes.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_UID, &st) != 0)
    return std::nullopt;
  // A uid the kernel did not fill in counts as unknown.
  if (!(st.stx_mask & STATX_UID)) return std::nullopt;
  return st.stx_uid;
}

namespace {

// Calls fn with the passwd entry of uid; none when there is none.
template <class Fn>
auto with_passwd(uint32_t uid, Fn&& fn) -> std::optional<std::string> {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // ERANGE doubles the buffer, starting from the sysconf hint or 1024 bytes; once the buffer
    // reaches 1 MiB, ERANGE returns none.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    return fn(*found);
  }
}

}  // namespace

std::optional<std::string> account_name_of_uid(uint32_t uid) {
  return with_passwd(uid, [](const passwd& pw) -> std::optional<std::string> {
    if (!pw.pw_name) return std::nullopt;
    return std::string(pw.pw_name);
  });
}

std::optional<std::string> home_folder() {
  // $HOME is used only when it is absolute; otherwise the real uid's passwd entry is used, and
  // also only if it is absolute.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::string(h);
  return with_passwd(static_cast<uint32_t>(getuid()), [](const passwd& pw) -> std::optional<std::string> {
    if (!pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
    return std::string(pw.pw_dir);
  });
}

}  // namespace kv
