// The clean-up suggestions of a tree: the rule groups with antivirus folders and keep-tagged nodes left
// out, and their rows with the hard-link-aware figures merged in once the totals job has them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ops/links.h"
#include "core/rules/match.h"
#include "core/views/tags.h"

namespace kv {

struct SuggestResult {
  std::vector<RuleGroup> groups;
};

struct AvProbe {
  bool root_is_av = false;
  std::vector<uint32_t> av_ids;
};

// The antivirus folders below the mount point that holds the root; `mount` is that mount point.
AvProbe node_av_probe(const Tree& tree, const std::string& mount);
AvProbe node_av_probe(const Tree& tree);
bool suggestion_skip(const AvProbe& probe, const TagMap& tags, uint32_t id);

struct SuggestionRow {
  std::string id;
  std::string title;
  Risk risk = Risk::Safe;
  std::string explain;
  std::optional<uint64_t> freed;
  std::optional<uint64_t> shared;
  bool estimated = false;
  std::string evidence;
  bool no_delete = false;
  std::string link;
  uint64_t total = 0;
  uint64_t count = 0;
};

std::vector<SuggestionRow> suggestion_rows(const std::vector<RuleGroup>& groups,
                                           const std::vector<Rule>& rules,
                                           const std::map<std::string, HonestCounts>* honest);

struct HonestStatus {
  uint64_t done = 0;
  uint64_t total = 0;
  bool running = false;
  std::optional<std::map<std::string, HonestCounts>> rows;
};

std::string suggestions_json(const std::vector<SuggestionRow>& rows, const HonestStatus& status, bool ready);

}  // namespace kv
