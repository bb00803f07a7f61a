// Size facts of a mounted file system (statvfs) and a file's identity by name (lstat), each one system
// call on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace kv {

struct VolumeFacts {
  uint64_t total = 0;    // bytes of the file system
  uint64_t free = 0;     // bytes an unprivileged user may still write: reserved blocks do not count
  uint32_t cluster = 0;  // allocation unit in bytes
};

std::expected<VolumeFacts, OsError> volume_facts(const std::string& path);

struct FileIdentity {
  uint64_t file_id = 0;  // mix_file_id of device and inode, as the scanned tree has it
  uint32_t links = 1;    // hard links, at least 1
};

// The entry itself, a symlink not followed. Any failure gives none.
std::optional<FileIdentity> stat_by_name(const std::string& path);

}  // namespace kv
