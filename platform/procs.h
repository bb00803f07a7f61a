// Which processes use a file (its descriptors, working folder, root or mapped files under /proc) and
// which programs run now: the stand-ins for the Restart Manager and the process snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// Names (comm) of the processes that hold the file at `path` open, each once, in /proc order; empty when
// none does, the file cannot be read, or more than 16 processes hold it.
std::vector<std::string> lock_holders(const std::string& path);
// The same for a file identity.
std::vector<std::string> lock_holders_of(uint64_t dev, uint64_t ino);

// The identities (mix_file_id of st_dev, st_ino) of every file and folder another process holds open,
// has as its working or root folder, or maps.
std::vector<uint64_t> held_file_ids();

// The executable file name of every running process (from /proc/PID/exe, else comm), as the system
// reports it; duplicates kept.
std::vector<std::string> running_process_names();

}  // namespace kv
