/*
 * Replaces files whole through a temporary sibling. write_file_atomic_errno does the work under
 * one process-wide mutex: it creates the temporary, lets the caller fill it, flushes it, renames
 * it over the target and flushes the folder. The other entry points wrap it with a text message, a
 * fixed buffer or folder creation first. On any failure before the rename the temporary is
 * unlinked, and its errno is what the caller gets.
 */
#include "core/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/errors.h"

namespace kv {

bool write_all_fd(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  // A zero-byte write would loop forever, so it becomes a failure with EIO; EINTR retries the same
  // chunk.
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   const std::function<bool(int fd)>& fill,
                                                   const std::filesystem::path& temp) {
  auto r = write_file_atomic_errno(target, fill, temp);
  if (!r) return std::unexpected(os_error_text(r.error()));
  return {};
}

std::expected<void, int> write_file_atomic_errno(const std::filesystem::path& target,
                                                 const std::function<bool(int fd)>& fill,
                                                 const std::filesystem::path& temp) {
  // One writer at a time in the whole process: two jobs saving the same cache then each leave a
  // whole file, the later one winning.
  static std::mutex write_lock;
  std::lock_guard hold(write_lock);
  std::string tmp;
  int fd = -1;
  if (temp.empty()) {
    tmp = target.string() + ".tmp-XXXXXX";
    // mkostemp replaces the six X's in tmp's own buffer with a unique suffix, so tmp then names
    // the created file.
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  } else {
    tmp = temp.string();
    // O_TRUNC discards anything left at this name by an earlier failed run.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fd < 0) return std::unexpected(errno);
  // Stops at the first failing step. The mode becomes 0644 before fill runs, so a fill that needs
  // a narrower mode sets it itself. errno is saved right after so close cannot overwrite the
  // cause.
  bool ok = ::fchmod(fd, 0644) == 0 && fill(fd) && ::fsync(fd) == 0;
  int err = errno;
  // A close failure counts only when every step before it succeeded, so the first error is kept.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // The rename itself lives in the folder: flush it too, or a crash may bring the old file back.
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, so the current folder is flushed.
  if (dir.empty()) dir = ".";
  // Best effort: failing to open or sync the folder does not fail the call, since the rename has
  // already happened.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view data) {
  return write_file_atomic(target, [data](int fd) { return write_all_fd(fd, data.data(), data.size()); });
}

std::expected<void, std::string> write_file_atomic_mkdirs(const std::filesystem::path& target,
                                                          std::string_view data) {
  std::error_code ec;
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // Folder failures report create_directories' own message rather than os_error_text.
  if (ec) return std::unexpected(ec.message());
  return write_file_atomic(target, data);
}

}  // namespace kv
