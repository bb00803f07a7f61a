// What a finished scan needs of the clean-up rules: matching a subtree into per-rule groups and each
// rule's risk. The rule tables themselves live with the rule subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/tree.h"

namespace kv {

enum class Risk : uint8_t { Safe, Review, Risky };

struct RuleGroup {
  std::vector<uint32_t> ids;  // largest size first
  uint32_t rule = 0;          // index into the table that was matched
  uint64_t bytes = 0;         // sum of the sizes of ids
};

struct RuleTable;

// The built-in clean-up table, parsed once on first use and shared read-only afterwards.
const RuleTable& builtin_rule_table();
Risk rule_risk(const RuleTable& table, uint32_t rule);

// One group per rule that matched anything below `start`, largest bytes first (ties in table order).
// Nodes for which `skip` answers true are not matched. `now` is Unix seconds, for the age tests.
std::vector<RuleGroup> rules_match(const Tree& tree, uint32_t start, const RuleTable& table, int64_t now,
                                   const std::function<bool(uint32_t)>& skip);

}  // namespace kv
