// Reading a whole file, or streaming it in large chunks, with the system's error on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kv {

std::expected<std::string, OsError> read_file_bytes(const std::filesystem::path& path);
// Calls `chunk` for each piece in order (1 MiB at a time).
std::expected<void, OsError> read_file_chunks(const std::filesystem::path& path,
                                              const std::function<void(std::string_view)>& chunk);

}  // namespace kv
