/*
 * Opens a path only as a regular file, takes its identity and times from fstat on that same
 * descriptor, and reads whole windows of bytes with retries. open_regular_file passes its ReadFile
 * into the result, so the descriptor is closed on every early return before that.
 */
#include "platform/fileread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace kv {

// Closes any descriptor held here before taking the other's, and sets the source to -1 so only one
// destructor closes it; self-assignment changes nothing.
ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFileInfo, OsError> file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  OpenFileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime = clamp_unix_seconds(st.st_mtim.tv_sec);
  // Whole nanoseconds, so two stats of one file can be compared exactly; mtime above keeps only
  // clamped seconds.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.mode = st.st_mode;
  info.nlink = st.st_nlink;
  return info;
}

std::expected<OpenedFile, OsError> open_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_os_error());
  ReadFile file(fd);
  auto info = file_info(fd);
  if (!info) return std::unexpected(info.error());
  // A directory, FIFO or device opens without error but is refused here; the ReadFile above closes
  // it.
  if (!S_ISREG(info->mode)) return std::unexpected(os_error(EINVAL));
  return OpenedFile{std::move(file), *info};
}

namespace {

// Repeats `step(buf, len, done)` until the window is full or the file ends.
template <class Step>
ptrdiff_t fill(void* buf, size_t len, Step step) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = step(p + got, len - got, got);
    if (n < 0) {
      // An interrupted call is retried at the same position; any other error drops the bytes
      // already read and gives -1.
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file gives a short count, e.g. 300 for a 300-byte file read with len 4096.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(got);
}

}  // namespace

ptrdiff_t read_fill(int fd, void* buf, size_t len) {
  return fill(buf, len, [fd](char* p, size_t n, size_t) { return ::read(fd, p, n); });
}

ptrdiff_t pread_fill(int fd, void* buf, size_t len, uint64_t offset) {
  return fill(buf, len, [fd, offset](char* p, size_t n, size_t done) {
    // done moves the offset on: a pread returning 100 of 4096 at offset 0 continues at offset 100.
    return ::pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

}  // namespace kv
