// How many bytes a scan counted more than once because files have several hard links: the largest files
// asked one by one, a sample for the rest, remembered per scan and tree generation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ops/links.h"

namespace kv {

// One plan per group, as link_groups builds them. Caller holds the tree lock.
std::vector<StatPlan> node_link_infos(const Tree& tree, const std::vector<std::vector<uint32_t>>& groups,
                                      size_t cap = kLinkQueryCap);
// (n - 1) * s / n per exact file, plus the sample's doubled share scaled to every non-exact file.
uint64_t hardlink_double_count(const std::vector<StatPlan>& plans, const StatQuery& query);
// hardlink_double_count with the link query by name, and its "[hidden]" line.
uint64_t hidden_links_estimate(const std::vector<StatPlan>& plans);

struct HiddenLinkCache {
  std::mutex lock;
  bool valid = false;
  uint64_t scan_id = 0;
  uint64_t generation = 0;
  uint64_t estimate = 0;
};
HiddenLinkCache& hidden_link_cache();
std::optional<uint64_t> hidden_link_cached(uint64_t scan_id, uint64_t generation);
void hidden_link_store(uint64_t scan_id, uint64_t generation, uint64_t estimate);

}  // namespace kv
