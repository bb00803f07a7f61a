// Starting other programs from an argument vector, never a shell line: the system's opener
// (xdg-open) and the elevated restart through pkexec. Also the program's own executable path.
#pragma once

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

}  // namespace kv
