#include "core/rules.h"

namespace kv {

// No rules are loaded yet, so nothing ever matches; the rule subsystem replaces this table.
struct RuleTable {};

const RuleTable& builtin_rule_table() {
  static const RuleTable table;
  return table;
}

Risk rule_risk(const RuleTable&, uint32_t) {
  return Risk::Risky;
}

std::vector<RuleGroup> rules_match(const Tree&, uint32_t, const RuleTable&, int64_t,
                                   const std::function<bool(uint32_t)>&) {
  return {};
}

}  // namespace kv
