// Reading files that a scan found, by their exact path bytes: only regular files are opened (a FIFO or
// device must never block a worker), with their identity and state taken from the open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/errors.h"

namespace kv {

// What fstat says of an open file.
struct OpenFileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  uint32_t mtime = 0;  // Unix seconds, clamped like the tree's
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  uint64_t nlink = 0;
};

// An open descriptor, closed with the object.
class ReadFile {
 public:
  ReadFile() = default;
  explicit ReadFile(int fd) : fd_(fd) {}
  ReadFile(ReadFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReadFile& operator=(ReadFile&& o) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  ReadFile file;
  OpenFileInfo info;
};

// Opens `path` read-only (O_CLOEXEC, O_NOCTTY, O_NONBLOCK, so opening a FIFO does not wait for a
// writer) and refuses anything but a regular file with EINVAL.
std::expected<OpenedFile, OsError> open_regular_file(const std::string& path);

// fstat of an open descriptor.
std::expected<OpenFileInfo, OsError> file_info(int fd);

// Reads until `len` bytes or the end of the file, retrying interrupted reads: the count read, or -1
// with errno set.
ptrdiff_t read_fill(int fd, void* buf, size_t len);
// The same at an offset, without moving the file position.
ptrdiff_t pread_fill(int fd, void* buf, size_t len, uint64_t offset);

}  // namespace kv
