#include "core/rules/rules.h"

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

uint32_t rule_count(const RuleTable&) {
  return 0;
}

std::string_view rule_id(const RuleTable&, uint32_t) {
  return {};
}

std::string_view rule_title(const RuleTable&, uint32_t) {
  return {};
}

bool rule_no_delete(const RuleTable&, uint32_t) {
  return true;
}

std::shared_ptr<HonestJob> honest_job_start(uint64_t scan_id, Tree tree) {
  auto job = std::make_shared<HonestJob>();
  job->scan_id = scan_id;
  job->generation = tree.generation;
  job->tags_version = tree.tags_seen_version;
  job->finished = true;
  return job;
}

std::vector<RuleGroup> rules_match(const Tree&, uint32_t, const RuleTable&, int64_t,
                                   const std::function<bool(uint32_t)>&) {
  return {};
}

}  // namespace kv
