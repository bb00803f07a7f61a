// Starting other programs from an argument vector, never a shell line: the system's opener
// (xdg-open), the elevated restart through pkexec, and helpers whose standard output is the answer.
// Also the program's own executable path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kv {

// Full path of the running executable.
std::expected<std::string, OsError> own_executable();

// Opens a file, folder or address with the desktop's default handler; "無法開啟這個項目" on failure.
std::expected<void, std::string> shell_open(const std::string& target);

enum class ElevatedStart { Started, Refused, Missing };

// Runs argv (argv[0], e.g. pkexec, found on PATH) and waits until it has either handed over to the
// program it starts (Started: it no longer runs as argv[0], or that program already ended) or given up
// itself with exit status 126 or 127 (Refused: the user said no, or no permission could be had).
// A program that cannot be started at all (not installed) is Missing.
ElevatedStart start_elevated(const std::vector<std::string>& argv);

struct CaptureLimits {
  std::chrono::milliseconds deadline{30000};  // from the start to the end of the process
  const std::atomic<bool>* cancel = nullptr;  // polled while the program runs
  size_t cap = size_t{64} << 20;              // bytes of standard output
};

enum class CaptureStop { NotStarted, TimedOut, Cancelled, OverCap };

// Runs argv (argv[0] an absolute path) with standard input and error on /dev/null, in a process group
// of its own, and answers everything it wrote to standard output. Past the deadline, on cancel or past
// the cap the whole group is killed and reaped. The exit code is not looked at.
std::expected<std::string, CaptureStop> run_capture(const std::vector<std::string>& argv,
                                                    const CaptureLimits& limits = {});

}  // namespace kv
