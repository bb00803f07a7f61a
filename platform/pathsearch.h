// Finding a helper program by name: in one given folder, or along PATH. Only absolute folders count
// (an empty or relative PATH entry would mean the current folder), and a candidate must be a regular
// file, links followed, that this user may execute.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// dir/name when it is an executable regular file and dir is absolute; otherwise none.
std::optional<std::string> find_program_in(std::string_view dir, std::string_view name);
// The same, and only when no one but its owner (root or this user) may change it: a program that
// another user can rewrite would run their code as ours.
std::optional<std::string> find_trusted_program_in(std::string_view dir, std::string_view name);
// The absolute folders of PATH (split at ':') in order; none when PATH is unset.
std::optional<std::vector<std::string>> path_folders();
// The first hit along PATH, or none; none when PATH is unset.
std::optional<std::string> find_program_on_path(std::string_view name);

}  // namespace kv
