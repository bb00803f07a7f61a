/*
 * Streams a file through a 1 MiB buffer to a callback; read_file_bytes uses that callback to build
 * one string. The descriptor is closed on every return path by the Fd owner.
 */
#include "platform/readfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kv {

namespace {

// Owns one descriptor and closes it once; copying is deleted so that two owners can never close
// the same number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<void, OsError> read_file_chunks(const std::filesystem::path& path,
                                              const std::function<void(std::string_view)>& chunk) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried. Any other error stops the loop, and chunks already passed
      // to the callback stay delivered.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // End of file: an empty file returns success without a single callback.
    if (n == 0) return {};
    chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

std::expected<std::string, OsError> read_file_bytes(const std::filesystem::path& path) {
  std::string out;
  auto r = read_file_chunks(path, [&](std::string_view c) { out += c; });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace kv
