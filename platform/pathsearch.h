// Finding a helper program by name: in one given folder, or along PATH. Only absolute folders count
// (an empty or relative PATH entry would mean the current folder), and a candidate must be a regular
// file, links followed, that this user may execute.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// dir/name when it is an executable regular file and dir is absolute; otherwise none.
std::optional<std::string> find_program_in(std::string_view dir, std::string_view name);
// The first hit along PATH (split at ':'), or none; none when PATH is unset.
std::optional<std::string> find_program_on_path(std::string_view name);

}  // namespace kv
