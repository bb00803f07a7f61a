/*
 * Runs a program to completion under a deadline. One thread writes the input into a pipe while two
 * others read stdout and stderr into capped buffers, and the caller polls waitpid until exit or
 * time-out. A shared atomic flag stops the three threads, and ReadersDone lets the caller wait
 * until both readers reach end of stream. On time-out the child's process group and its
 * descendants, found through /proc, are killed; then the threads are joined.
 */
#include "platform/childproc.h"

#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

// Each poll waits at most 50 ms, so the helper threads notice the stop flag within that time.
constexpr int kPollSliceMs = 50;
constexpr auto kStatusInterval = std::chrono::milliseconds(100);

// Tells the collecting thread when both readers have seen the end of their stream.
struct ReadersDone {
  std::mutex lock;
  std::condition_variable cv;
  // Counts the readers that have finished; the caller waits for 2.
  int done = 0;
  void finish() {
    std::lock_guard<std::mutex> g(lock);
    ++done;
    cv.notify_all();
  }
};

void drain(int fd, std::string& buf, size_t cap, const std::atomic<bool>& stop, ReadersDone& done) {
  char chunk[65536];
  pollfd p{fd, POLLIN, 0};
  while (!stop.load()) {
    int r = ::poll(&p, 1, kPollSliceMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Room left under cap, clamped to 0. Bytes beyond it are still read, so the child does not
    // stall on a full pipe, and are then dropped. Example: 10 bytes of room and a 100-byte read
    // keep 10.
    size_t room = cap - std::min(cap, buf.size());
    buf.append(chunk, std::min(static_cast<size_t>(n), room));
  }
  ::close(fd);
  done.finish();
}

void feed(int fd, std::string_view input, const std::atomic<bool>& stop) {
  // A write to a pipe the child closed raises SIGPIPE for this thread only: keep it blocked here and
  // take it back afterwards so it never reaches the process.
  sigset_t pipe_sig;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
  size_t done = 0;
  pollfd p{fd, POLLOUT, 0};
  while (done < input.size() && !stop.load()) {
    int r = ::poll(&p, 1, kPollSliceMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  timespec zero{0, 0};
  // Consumes, with a zero timeout, any SIGPIPE left pending for this thread by a write to a closed
  // pipe.
  while (sigtimedwait(&pipe_sig, nullptr, &zero) > 0) {
  }
}

struct ProcStat {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
};

// Lists every /proc entry with a numeric name; a process that exits before its stat file is read
// is skipped.
std::vector<ProcStat> read_proc_table() {
  std::vector<ProcStat> all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    // After the command name come the state, the parent pid and the process group id.
    if (!(rest >> state >> ppid >> pgrp)) continue;
    all.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)});
  }
  ::closedir(d);
  return all;
}

// Kills the child's group and everything below it; reaps the child when it was still running.
void stop_tree(pid_t pid, bool reap) {
  // A second pass lists again, so processes started while the first kills went out are also
  // reached.
  for (int round = 0; round < 2; ++round) {
    std::vector<pid_t> tree = process_tree_of(pid);
    ::killpg(pid, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
  }
  // Only when the child has not been reaped yet; waitpid then collects it after the SIGKILL.
  if (reap) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::vector<pid_t> process_tree_of(pid_t root) {
  std::vector<ProcStat> table = read_proc_table();
  std::multimap<pid_t, pid_t> children;
  std::vector<pid_t> out;
  for (const ProcStat& s : table) {
    children.emplace(s.ppid, s.pid);
    if (s.pgrp == root && s.pid != root) out.push_back(s.pid);
  }
  std::vector<pid_t> todo{root};
  // Depth-first walk over parent links from root. Each pid enters the result once, and root itself
  // is not added.
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::expected<ChildOutput, ChildFailure> run_child(const ChildCommand& command, std::string_view input,
                                                   std::chrono::nanoseconds limit, size_t cap) {
  using Failure = ChildFailure;
  // Only an absolute path is run; there is no PATH search.
  if (command.program.empty() || command.program[0] != '/')
    return std::unexpected(Failure{Failure::Kind::Start, OsError{0, "program not found"}});
  // Clamped to [0, one year] so that start + limit cannot overflow the clock.
  limit =
      std::clamp(limit, std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::hours(24 * 365)));

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 places on 0, 1 and
  // 2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    OsError e = last_os_error();
    close_all();
    return std::unexpected(Failure{Failure::Kind::Start, e});
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so a time-out can end all it started.
  spawn_attr_own_group(attr);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends, so the readers see end of stream once every holder of
  // those ends has exited.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(Failure{Failure::Kind::Start, os_error(rc)});
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

  std::atomic<bool> stop{false};
  ReadersDone readers;
  ChildOutput result;
  // The input end is non-blocking, so feed waits with poll and never blocks in write past the stop
  // flag.
  std::thread writer(feed, in[1], input, std::cref(stop));
  std::thread out_reader(drain, out[0], std::ref(result.out), cap, std::cref(stop), std::ref(readers));
  std::thread err_reader(drain, err[0], std::ref(result.err), cap, std::cref(stop), std::ref(readers));
  auto finish_threads = [&] {
    stop.store(true);
    writer.join();
    out_reader.join();
    err_reader.join();
  };

  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    // WNOHANG plus a 100 ms sleep checks the deadline between polls, so a time-out can be noticed
    // up to that much late.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    // A waitpid failure other than EINTR kills the tree and reports Status with the OS error.
    if (w < 0) {
      OsError e = last_os_error();
      stop_tree(pid, true);
      finish_threads();
      return std::unexpected(Failure{Failure::Kind::Status, e});
    }
    if (w == pid) break;
    if (Clock::now() - start > limit) {
      stop_tree(pid, true);
      finish_threads();
      return std::unexpected(Failure{Failure::Kind::TimedOut, {}});
    }
    std::this_thread::sleep_for(kStatusInterval);
  }

  // A process the child left behind can hold the outputs open: wait no longer than the limit.
  bool complete;
  {
    std::unique_lock<std::mutex> g(readers.lock);
    // Uses the same start + limit deadline, so the whole run, not just this wait, stays within
    // limit.
    complete = readers.cv.wait_until(g, start + limit, [&] { return readers.done == 2; });
  }
  if (!complete) {
    // The child is already reaped here, so only its group and descendants are killed.
    stop_tree(pid, false);
    finish_threads();
    return std::unexpected(Failure{Failure::Kind::TimedOut, {}});
  }
  finish_threads();
  // Success needs a normal exit with status 0; death by a signal still returns the output, with
  // success false.
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace kv
