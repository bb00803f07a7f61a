// Who owns a file and what that account is called: the Linux stand-ins for the owner query and the
// account-name lookup (statx's uid of the entry itself, the passwd database by uid), and the home folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// The uid owning the entry at `path` (exact bytes, a final symlink not followed); none when the
// kernel refuses or the entry is gone.
std::optional<uint32_t> file_owner_uid(const std::string& path);

// The login name of `uid` from the passwd database; none when the uid has no entry.
std::optional<std::string> account_name_of_uid(uint32_t uid);

// The current user's home folder: $HOME when set and absolute, else the passwd entry's.
std::optional<std::string> home_folder();

}  // namespace kv
