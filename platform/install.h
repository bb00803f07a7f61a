// Putting a downloaded program in place of the running one: a regular file of this user copied into a
// new file beside the target with the target's mode, flushed and renamed over it (a process still
// running the old file keeps its inode), then the target started without waiting.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kv {

std::expected<void, OsError> install_file_over(const std::string& source, const std::string& target);
// Starts `program` with `args` after argv[0], streams inherited, and does not wait for it.
std::expected<void, OsError> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kv
