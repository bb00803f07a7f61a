/*
 * Replaces a target file with a checked copy of a source file. The bytes go into a new sibling
 * file that takes the target's mode; that file is flushed and renamed over the target, and then
 * the folder is flushed so the rename lasts. A second function starts a program without waiting
 * for it.
 */
#include "platform/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/spawn.h"

namespace kv {

namespace {

// Owns one descriptor and closes it when destroyed. release gives the descriptor up, so the caller
// can close it and check the result.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

bool copy_all(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A zero-byte write counts as failure, so the loop cannot spin; a partial write resumes at
      // buf + done.
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

std::expected<void, OsError> install_file_over(const std::string& source, const std::string& target) {
  // Only a regular file of this user, never through a link.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(last_os_error());
  struct stat src;
  if (::fstat(in.get(), &src) != 0) return std::unexpected(last_os_error());
  // Checked on the descriptor already open, so the checks apply to the very file being read.
  if (!S_ISREG(src.st_mode) || src.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  struct stat dst;
  if (::stat(target.c_str(), &dst) != 0) return std::unexpected(last_os_error());
  mode_t mode = dst.st_mode & 07777;

  std::string fresh = target + ".update-" + std::to_string(::getpid());
  // O_EXCL makes a leftover file of the same name fail with EEXIST instead of being reused; the
  // file stays 0600 until fchmod gives it the target's bits.
  Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(last_os_error());
  bool ok = copy_all(in.get(), out.get()) && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
  // Saved before close or rename can overwrite errno.
  int err = errno;
  if (::close(out.release()) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(fresh.c_str(), target.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(fresh.c_str());
    return std::unexpected(os_error(err));
  }
  std::string dir = std::filesystem::path(target).parent_path().string();
  // Flushing the folder makes the rename itself durable; a target without '/' uses the current
  // folder, and a failure here is ignored.
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

std::expected<void, OsError> start_detached(const std::string& program,
                                            const std::vector<std::string>& args) {
  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = spec.out = spec.err = StreamMode::Inherit;
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(child.error());
  return {};
}

}  // namespace kv
