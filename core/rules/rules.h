// What a finished scan needs of the clean-up rules: matching a subtree into per-rule groups and each
// rule's risk. The rule tables themselves live with the rule subsystem.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"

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
uint32_t rule_count(const RuleTable& table);
std::string_view rule_id(const RuleTable& table, uint32_t rule);
std::string_view rule_title(const RuleTable& table, uint32_t rule);
// Information only: no delete is ever offered for the rule's matches.
bool rule_no_delete(const RuleTable& table, uint32_t rule);

// One group per rule that matched anything below `start`, largest bytes first (ties in table order).
// Nodes for which `skip` answers true are not matched. `now` is Unix seconds, for the age tests.
std::vector<RuleGroup> rules_match(const Tree& tree, uint32_t start, const RuleTable& table, int64_t now,
                                   const std::function<bool(uint32_t)>& skip);

// The job that asks the file system for link counts below each rule's matches, so that a rule's
// figure is what deleting its matches really frees. One job per (scan id, generation, tag marks).
struct HonestJob {
  uint64_t scan_id = 0;
  uint64_t generation = 0;
  uint64_t tags_version = 0;
  std::mutex finished_lock;
  std::condition_variable finished_cv;
  bool finished = false;
  std::mutex result_lock;
  std::optional<std::map<std::string, uint64_t>> result;  // rule id -> bytes really freed
};

// Takes a private copy of a complete tree. Until link counts are asked for, the job ends at once
// without a result, so no total is ever claimed to be hard-link-aware.
std::shared_ptr<HonestJob> honest_job_start(uint64_t scan_id, Tree tree);

}  // namespace kv
