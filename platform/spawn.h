// Starting a helper program from an exact argument vector with posix_spawn (never a shell), each
// standard stream inherited, tied to /dev/null or piped; polling, waiting for and ending it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kv {

enum class StreamMode { Inherit, Null, Pipe };

struct SpawnSpec {
  std::string program;            // absolute path
  std::vector<std::string> argv;  // argv[0] included
  StreamMode in = StreamMode::Null, out = StreamMode::Pipe, err = StreamMode::Pipe;
  bool own_group = false;  // a process group of its own, so that a kill can reach all it started
};

// A started child; the pipe ends are the parent's (close-on-exec), -1 where not piped.
struct SpawnedChild {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

std::expected<SpawnedChild, OsError> spawn_child(const SpawnSpec& spec);

// Sets up `attr` (initialised) for a child in a process group of its own with default signals: the
// caller may be a pool thread with signals blocked, and a kill of the group reaches all it started.
void spawn_attr_own_group(posix_spawnattr_t& attr);

// The exit code once the child has ended (128 + the signal for one ended by a signal), none while
// it runs. Reaps it.
std::expected<std::optional<int>, OsError> child_try_wait(pid_t pid);
std::expected<int, OsError> child_wait(pid_t pid);
void child_kill(pid_t pid);
void close_fd(int& fd);

struct ChildStreams {
  std::string out, err;
  bool out_over_cap = false;  // more than `out_cap` bytes came: reading stopped, the child was killed
};

// Reads both pipes of the child until they close. Past `out_cap` bytes of standard output the child
// is killed and the rest is not read. Closes the pipe ends.
std::expected<ChildStreams, OsError> collect_child_streams(SpawnedChild& child, size_t out_cap);
// Reads one pipe to its end and closes it.
std::string read_pipe_to_end(int& fd);

}  // namespace kv
