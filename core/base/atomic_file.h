// Replacing a data file whole: a crash or a full disk leaves either the old file or the new one, never
// half of each. Every data file the program writes goes through here.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kv {

// Writes the whole buffer, retrying short writes; false with errno set on failure.
bool write_all_fd(int fd, const void* data, size_t len);

// Fills a temporary sibling of `target` through `fill` (false with errno set on failure), flushes it,
// renames it over `target` and flushes the folder. On failure the temporary file is removed and
// `target` is untouched. The temporary file gets a fresh unique name unless `temp` names one, which
// only a caller that lets one writer at a time at `target` may do. Writes are serialised process-wide.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   const std::function<bool(int fd)>& fill,
                                                   const std::filesystem::path& temp = {});
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view data);
// The same after creating the target's missing folders: for caches whose folder may not exist yet.
std::expected<void, std::string> write_file_atomic_mkdirs(const std::filesystem::path& target,
                                                          std::string_view data);
// The same, failing with the errno, for callers that choose their message by it.
std::expected<void, int> write_file_atomic_errno(const std::filesystem::path& target,
                                                 const std::function<bool(int fd)>& fill,
                                                 const std::filesystem::path& temp = {});

}  // namespace kv
