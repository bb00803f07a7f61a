// What deleting groups of nodes really frees when hard links share data: plans of files to ask the file
// system about (the 2,000 largest and an even sample of 18,000 more for a big group), the queries, and
// the per-group figures extrapolated from them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/tree.h"

namespace kv {

inline constexpr size_t kLinkQueryCap = 20000;

struct StatEntry {
  std::string nt_path;  // exact bytes of the file's path
  uint64_t size = 0;
};

struct StatPlan {
  std::vector<StatEntry> exact;
  std::vector<StatEntry> sample;
  uint64_t listed = 0;
  uint64_t files = 0;
  uint64_t sampled_bytes = 0;  // bytes of every file the sample stands for
};

struct StatRow {
  uint64_t size = 0;
  uint8_t outcome = 0;  // 0 failed, 1 identified, 2 not queried
  uint64_t file_id = 0;
  uint32_t links = 1;
};

struct StatProgress {
  std::atomic<uint64_t> checked{0};
  std::atomic<uint64_t> to_check{0};
  std::atomic<bool> stop{false};
};

struct StatLimits {
  uint64_t workers = 0;  // 0: the shared file-query pool
  std::optional<std::chrono::nanoseconds> time_limit;
};

struct LinkIdentity {
  uint64_t file_id = 0;
  uint32_t links = 1;
};
// Called from several threads at once with a file's exact path.
using StatQuery = std::function<std::optional<LinkIdentity>(const std::string& path)>;

struct HonestCounts {
  uint64_t listed = 0;
  uint64_t freed = 0;
  uint64_t shared = 0;
  uint64_t files = 0;
  uint64_t linked = 0;
  uint64_t linked_bytes = 0;
  uint64_t unknown = 0;
  uint64_t checked = 0;
  bool time_limit = false;
  bool estimated = false;
  bool operator==(const HonestCounts&) const = default;
};

// One plan per group of node ids. Caller holds the tree lock.
std::vector<StatPlan> link_groups(const Tree& tree, const std::vector<std::vector<uint32_t>>& groups,
                                  size_t limit = kLinkQueryCap);
std::vector<StatRow> stat_files_timed(const std::vector<StatEntry>& entries, StatProgress& progress,
                                      const StatQuery& query, const StatLimits& limits,
                                      std::chrono::steady_clock::time_point start);
HonestCounts honest_sizes(const StatPlan& plan, StatProgress& progress, const StatQuery& query,
                          const StatLimits& limits, std::chrono::steady_clock::time_point start);
std::vector<HonestCounts> measure_plans_timed(const std::vector<StatPlan>& plans, StatProgress& progress,
                                              const StatQuery& query, const StatLimits& limits);
std::vector<HonestCounts> measure_plans(const std::vector<StatPlan>& plans, StatProgress& progress,
                                        const StatQuery& query);

// lstat of the exact path: the file id as the tree mixes it and the link count.
std::optional<LinkIdentity> stat_link_count(const std::string& path);

}  // namespace kv
