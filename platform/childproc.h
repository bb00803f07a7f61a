// Running a helper program to the end with a deadline: its three standard streams piped, its own
// process group, every descendant stopped when it overruns, each output stream capped in memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kv {

struct ChildCommand {
  std::string program;            // absolute path; never searched for on PATH
  std::vector<std::string> args;  // after argv[0], passed byte for byte
  std::optional<std::string> cwd;
};

struct ChildOutput {
  std::string out;       // raw bytes, at most the cap
  bool success = false;  // exit status 0
  std::string err;
};

struct ChildFailure {
  enum class Kind { Start, Status, TimedOut };
  Kind kind = Kind::Start;
  OsError error;  // Start and Status
};

inline constexpr size_t kChildOutputCap = size_t{16} << 20;

// Writes `input` to the child's standard input and reads both outputs until they close. Past `limit`
// (counted from the start, polled every 100 ms, also while the outputs are still held open by a
// process the child left behind) the child's group and every descendant are killed: TimedOut.
// Bytes past `cap` on a stream are read and dropped.
std::expected<ChildOutput, ChildFailure> run_child(const ChildCommand& command, std::string_view input,
                                                   std::chrono::nanoseconds limit,
                                                   size_t cap = kChildOutputCap);

// Every live process below `root` by parent links, and every process in the group `root` leads.
std::vector<pid_t> process_tree_of(pid_t root);

}  // namespace kv
