#include "platform/process.h"

#include "platform/launch.h"
#include "platform/spawn.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

extern char** environ;

namespace kv {

namespace {

constexpr const char* open_failed = "無法開啟這個項目";

std::expected<pid_t, OsError> spawn(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A default signal mask and dispositions: the caller may be a pool thread with signals blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

// Reaps a child that outlives our interest in it, so it leaves no zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The kernel's short name of a process (at most 15 bytes), empty when it cannot be read.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::expected<std::string, OsError> own_executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(last_os_error());
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<void, std::string> shell_open(const std::string& target) {
  if (record_launch_for_tests("open", target)) return {};
  auto pid = spawn({"xdg-open", target}, true);
  if (!pid) return std::unexpected(std::string(open_failed));
  // xdg-open normally hands over and ends at once; one that stays is taken as having opened it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return std::unexpected(std::string(open_failed));
    }
    if (r < 0 && errno != EINTR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap_later(*pid);
  return {};
}

ElevatedStart start_elevated(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, true);
  if (!pid) return ElevatedStart::Missing;
  std::string asker = argv[0].substr(argv[0].rfind('/') + 1).substr(0, 15);
  // posix_spawn returns after the exec, so the child already runs as argv[0] here; it leaves that name
  // only once permission was given and it has executed the program it starts.
  for (;;) {
    std::string now = comm_of(*pid);
    if (!now.empty() && now != asker) {
      reap_later(*pid);
      return ElevatedStart::Started;
    }
    int status = 0;
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        return ElevatedStart::Refused;
      return WIFEXITED(status) ? ElevatedStart::Started : ElevatedStart::Refused;
    }
    if (r < 0 && errno != EINTR) return ElevatedStart::Refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Poll slices stay short so that a cancel is seen soon.
int slice_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 50));
}

// The child has ended (it stays a zombie, so its group id cannot be taken by another process yet).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

}  // namespace

std::expected<std::string, CaptureStop> run_capture(const std::vector<std::string>& argv,
                                                    const CaptureLimits& limits) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected(CaptureStop::NotStarted);
  SpawnSpec spec{argv[0], argv, StreamMode::Null, StreamMode::Pipe, StreamMode::Null, true};
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(CaptureStop::NotStarted);
  const Clock::time_point until = Clock::now() + limits.deadline;
  auto stop_reason = [&]() -> std::optional<CaptureStop> {
    if (limits.cancel && limits.cancel->load()) return CaptureStop::Cancelled;
    if (Clock::now() >= until) return CaptureStop::TimedOut;
    return std::nullopt;
  };

  std::string out;
  std::optional<CaptureStop> stop;
  char buf[65536];
  while (!(stop = stop_reason())) {
    pollfd p{child->out, POLLIN, 0};
    int r = ::poll(&p, 1, slice_ms(until));
    if (r <= 0) continue;
    ssize_t n = ::read(child->out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limits.cap) {
      stop = CaptureStop::OverCap;
      break;
    }
  }
  close_fd(child->out);
  // Standard output closed; the program may still linger. A pidfd wakes us the moment it ends.
  int pidfd = stop ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  while (!stop && !has_exited(child->pid) && !(stop = stop_reason())) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, slice_ms(until));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Whatever it left behind in its group goes with it.
  ::kill(-child->pid, SIGKILL);
  (void)child_wait(child->pid);
  if (stop) return std::unexpected(*stop);
  return out;
}

}  // namespace kv
