// What the delete commands share with the other file-operation commands: the path of a node of the
// loaded scan and the free space of a path's file system.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kv::app {

struct AppState;

// The display path of a node of the loaded scan; "尚未掃描" or "節點 {} 不存在".
std::expected<std::string, std::string> path_of(AppState& state, uint32_t id);
// Its exact bytes, for the system.
std::expected<std::string, std::string> os_path_of(AppState& state, uint32_t id);

// Stops every deletion that runs now; false when none does.
bool cancel_running_deletions();

}  // namespace kv::app
