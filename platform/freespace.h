// Free bytes for this user on the file system of the nearest existing folder at or above a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

std::optional<uint64_t> free_bytes_near(const std::string& path);
// The nearest existing folder at or above `path` (the path itself when it is one), or none.
std::optional<std::string> nearest_existing_folder(const std::string& path);

}  // namespace kv
