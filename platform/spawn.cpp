/*
 * Starts children with posix_spawn from a SpawnSpec, wiring each standard stream, then waits for
 * them, kills them or drains their pipes. spawn_child makes close-on-exec pipes; the dup2 file
 * action gives the child plain copies on descriptors 0–2. The parent closes its write ends at
 * once, so a read sees end of file when the child and everything it started close theirs. After
 * collect_child_streams the caller must still reap the child with child_wait or child_try_wait.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kv {

namespace {

struct Pipe {
  int read = -1, write = -1;
};

std::expected<Pipe, OsError> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these pipe ends out of other children spawned at the same time, which would
  // otherwise hold a write end open and delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{fds[0], fds[1]};
}

// A child ended by SIGKILL (9) gives 137; any other status gives 255.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

// Resetting to -1 makes repeated calls and the callers' `>= 0` checks harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void spawn_attr_own_group(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 makes the child's own pid its group id. The child then starts with no signals blocked
  // and every signal at its default action.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::expected<SpawnedChild, OsError> spawn_child(const SpawnSpec& spec) {
  Pipe out, err;
  auto cleanup = [&] {
    close_fd(out.read);
    close_fd(out.write);
    close_fd(err.read);
    close_fd(err.write);
  };
  if (spec.out == StreamMode::Pipe) {
    auto p = make_pipe();
    // Nothing is open yet, so no cleanup is needed here.
    if (!p) return std::unexpected(p.error());
    out = *p;
  }
  if (spec.err == StreamMode::Pipe) {
    auto p = make_pipe();
    if (!p) {
      cleanup();
      return std::unexpected(p.error());
    }
    err = *p;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](StreamMode mode, int target, int pipe_end, int null_flags) {
    // Null opens /dev/null onto the target descriptor inside the child; Inherit adds no action.
    if (mode == StreamMode::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    if (mode == StreamMode::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
  };
  wire(spec.in, 0, -1, O_RDONLY);
  wire(spec.out, 1, out.write, O_WRONLY);
  wire(spec.err, 2, err.write, O_WRONLY);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (spec.own_group) spawn_attr_own_group(attr);
  pid_t pid = -1;
  // The program path is used as given, with no PATH search. The argv pointers point into spec,
  // which outlives the call.
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write ends whatever the outcome; otherwise its own copies would stop end
  // of file from ever arriving.
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    cleanup();
    // posix_spawn returns the error number instead of setting errno.
    return std::unexpected(os_error(rc));
  }
  return SpawnedChild{pid, out.read, err.read};
}

std::expected<std::optional<int>, OsError> child_try_wait(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // WNOHANG gives 0 while the child still runs.
    if (r == 0) return std::optional<int>{};
    if (r == pid) return std::optional<int>(exit_code_of(status));
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<int, OsError> child_wait(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_code_of(status);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

void child_kill(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Blocks until end of file. Any error other than EINTR also ends reading, and the bytes read so
// far are kept.
std::string read_pipe_to_end(int& fd) {
  std::string out;
  char buf[16384];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close_fd(fd);
    }
  }
  return out;
}

std::expected<ChildStreams, OsError> collect_child_streams(SpawnedChild& child, size_t out_cap) {
  ChildStreams s;
  char buf[65536];
  while (child.out >= 0 || child.err >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
    // No timeout: poll returns only when a pipe has data, has hung up or has failed.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      OsError e = last_os_error();
      close_fd(child.out);
      close_fd(child.err);
      return std::unexpected(e);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == child.out;
      int& fd = is_out ? child.out : child.err;
      ssize_t got = ::read(fd, buf, sizeof buf);
      // An interrupted read is skipped; the next poll offers that descriptor again.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close_fd(fd);
        continue;
      }
      std::string& dest = is_out ? s.out : s.err;
      dest.append(buf, static_cast<size_t>(got));
      // With a cap of 10 and a read that brings the total to 25, the output is cut to 11 bytes, so
      // the excess shows in the size too. The error pipe is still drained until it closes.
      if (is_out && s.out.size() > out_cap) {
        // Stop at the first byte past the cap: a server that ignores the announced limit is cut off.
        s.out.resize(out_cap + 1);
        s.out_over_cap = true;
        child_kill(child.pid);
        close_fd(child.out);
      }
    }
  }
  return s;
}

}  // namespace kv
