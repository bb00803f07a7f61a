// Exclusion rules: the rule set and its file exclude.json in the data folder, the compiled matcher the
// walk asks for every child folder, and removing the rules that keep one folder out.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kv {

// Stored exactly as the user gave them; normalised only when compiled or compared.
struct ExcludeRules {
  std::vector<std::string> names;  // folder names at any depth
  std::vector<std::string> paths;  // whole folders
  std::vector<std::string> globs;  // patterns over the whole folder path: * any run, ? one character
  bool operator==(const ExcludeRules&) const = default;
};

struct ExcludeMatcher {
  std::vector<std::u32string> globs;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> paths;
  bool empty() const { return globs.empty() && names.empty() && paths.empty(); }
};

inline constexpr std::string_view EXCLUDE_FILE = "exclude.json";

// Never fails: a missing file is no rules; a damaged one is also no rules, but it is logged and left
// as it is.
ExcludeRules exclude_load(const std::filesystem::path& data_dir);
// Creates the data folder (0700), writes a temporary file beside exclude.json and renames it over the
// old one. A damaged old file is kept as exclude.json.damaged (then .damaged-2, -3 ...) rather than lost.
std::expected<void, std::string> exclude_save(const std::filesystem::path& data_dir,
                                              const ExcludeRules& rules);
// Parses the file's text; an error says what is wrong with it.
std::expected<ExcludeRules, std::string> exclude_parse(std::string_view text);
std::string exclude_to_json(const ExcludeRules& rules);

// [label, name] pairs offered to the page.
const std::vector<std::pair<std::string, std::string>>& exclude_presets();

std::string exclude_norm_name(std::string_view name);
std::string exclude_norm_path(std::string_view path);
ExcludeMatcher exclude_matcher_new(const ExcludeRules& rules);
// `path` is the child folder's full path as bytes (the tree's path of it).
bool exclude_match(const ExcludeMatcher& m, std::string_view name, std::string_view path);
bool wildcard_match(std::u32string_view pattern, std::u32string_view text);
bool exclude_remove_path(ExcludeRules& rules, std::string_view name, std::string_view path);

}  // namespace kv
