// The hard-link-aware totals of the clean-up rules: one background job per (scan id, tree generation,
// tag version) that asks the file system for link counts below each rule's matches on a tree copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/tree.h"
#include "core/ops/links.h"
#include "core/rules/match.h"
#include "core/views/tags.h"

namespace kv {

struct HonestKey {
  uint64_t scan_id = 0;
  uint64_t generation = 0;
  uint64_t tags_version = 0;
  bool operator==(const HonestKey&) const = default;
};

struct HonestJob {
  HonestKey key;
  StatProgress progress;  // checked = done, to_check = total, stop = cancel
  std::atomic<bool> running{true};
  std::mutex result_lock;                                     // guards result and ended
  std::optional<std::map<std::string, HonestCounts>> result;  // rule id -> counts
  std::condition_variable ended_cv;
  bool ended = false;
};

// The job of the tree's key: the one in the slot when its key is equal, else a new one that cancels
// and replaces it, all under one hold of the slot lock. Takes a complete tree copy nobody else changes.
std::shared_ptr<HonestJob> honest_job_start(uint64_t scan_id, Tree tree);
// The job in the slot, or null before the first start.
std::shared_ptr<HonestJob> honest_job_current();
// Blocks until the job's thread has ended.
void honest_job_wait(HonestJob& job);

// True when this very node is tagged keep (ancestors are not looked at).
bool keep_tag_filter(const TagMap& tags, uint32_t id);
std::vector<std::vector<uint32_t>> honest_items(const std::vector<RuleGroup>& groups);
std::map<std::string, HonestCounts> honest_merge(const std::vector<RuleGroup>& groups,
                                                 const std::vector<HonestCounts>& rows,
                                                 const std::vector<Rule>& rules);

}  // namespace kv
