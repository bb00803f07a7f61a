// Running the clean-up rules over a subtree: path patterns, glob names, and the one-pass matcher that
// gives each rule the items it claims (first rule wins, a claimed folder is not searched further).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"
#include "core/rules/rules.h"

namespace kv {

struct RuleGroup {
  std::vector<uint32_t> ids;  // largest size first
  uint32_t rule = 0;          // index into the rule list
  uint64_t bytes = 0;         // sum of the sizes of ids
};

// One parsed `paths` entry. Absolute: one whole folder path (lower case, '/' separated). Suffix: the
// end of a path, components compared from the end, "*" any one folder. Home: a path below the user's
// home folder ("~\..." entries of the Linux table), compared whole, "*" any one folder.
struct PathPattern {
  enum class Type : uint8_t { Absolute, Suffix, Home };
  Type type = Type::Suffix;
  std::string text;                // Absolute
  std::vector<std::string> parts;  // Suffix and Home
};

// A table entry (lower case, '\' separated). "%TEMP%" is the user's private $TMPDIR; an absolute
// pattern that is "/", a mount point, or at or above $HOME, /home or a system folder gives none.
std::optional<PathPattern> path_pattern_parse(std::string_view entry);
std::vector<PathPattern> path_patterns_parse(const std::vector<std::string>& entries);
// `lower_path` is a lower-cased '/' separated path.
bool path_pattern_match(const PathPattern& p, std::string_view lower_path);
bool path_patterns_match_node(const std::vector<PathPattern>& patterns, const Tree& tree, uint32_t id);
// Whether a pattern could match a folder of this lower-cased name ("*", empty, or its last component).
bool path_pattern_may_end_in(const PathPattern& p, std::string_view name);

// Whole-name glob: '*' any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view name);

// Lower-cased names of the live nodes in a child range, in id order (skip not applied).
std::vector<std::string> child_names_lower(const Tree& tree, uint32_t first, uint32_t count);
// Live, not skipped ids of a child range, in id order.
std::vector<uint32_t> rule_children(const Tree& tree, uint32_t first, uint32_t count,
                                    const std::function<bool(uint32_t)>& skip);
// The node's lower-cased name cut after its last '/' ("" for the root "/").
std::string node_leaf_name(const Tree& tree, uint32_t id);
std::vector<uint32_t> dir_rule_indices(const std::vector<Rule>& rules);
std::vector<uint32_t> file_rule_indices(const std::vector<Rule>& rules);

// The groups of every rule that found something strictly below `start`, by bytes (ties in rule order).
// `now` is Unix seconds; `skip` leaves a node and everything below it out. Caller holds the tree lock.
std::vector<RuleGroup> rules_match(const Tree& tree, uint32_t start, const std::vector<Rule>& rules,
                                   uint64_t now, const std::function<bool(uint32_t)>& skip);

}  // namespace kv
