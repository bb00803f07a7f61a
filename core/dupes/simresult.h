// The answer of a similar-pictures or similar-videos status: groups cut to what the page can show,
// with names, folders and paths from the tree, the numbered sequences, and the status JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/dupes/mediahash.h"
#include "core/model/tree.h"

namespace kv {

inline constexpr size_t kSimGroupsShown = 300;
inline constexpr size_t kSimRowsShown = 100;
inline constexpr size_t kSimSequencesShown = 300;

struct SimMember {
  uint64_t size = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double duration = 0;  // videos only
};

struct SimRow {
  std::string name;
  std::string folder;
  std::string path;
  uint64_t size = 0;
  double duration = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool kept = false;
};

struct SimSequenceRow {
  std::string folder;
  std::string pattern;
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint32_t first_id = 0;
  std::string first_path;
};

// The rows of the first sequences and the totals over all of them.
struct SimSequencePart {
  std::vector<SimSequenceRow> rows;
  uint64_t count = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

struct SimMediaResult {
  std::vector<std::vector<SimRow>> groups;
  std::vector<uint64_t> more;
  std::vector<SimSequenceRow> sequences;
  uint64_t files = 0;
  uint64_t total_groups = 0;
  uint64_t total_files = 0;
  uint64_t seq_count = 0;
  uint64_t seq_files = 0;
  uint64_t seq_bytes = 0;
};

// The fields every similar-search status starts with, "running" to "cancelled".
struct SimStatusHead {
  bool running = false;
  uint8_t stage = 0;  // folder job only
  uint64_t done = 0, total = 0, read_bytes = 0, cache_hits = 0;
  std::optional<double> elapsed_ms;
  bool cancelled = false;
};

struct SimStatus : SimStatusHead {
  std::optional<SimMediaResult> result;
};

// The part of a media grouping no threshold changes: the items kept out of the groups (one flag per
// item, none for videos) and the numbered sequences.
struct SimGroupingBase {
  std::vector<uint8_t> excluded;
  SimSequencePart sequences;
};

// The groups as members, position by position.
template <class Item, class ToMember>
std::vector<std::vector<SimMember>> sim_members(const std::vector<std::vector<uint32_t>>& groups,
                                                const std::vector<Item>& items, ToMember to_member) {
  std::vector<std::vector<SimMember>> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    std::vector<SimMember>& members = out.emplace_back();
    members.reserve(g.size());
    for (uint32_t i : g) members.push_back(to_member(items[i]));
  }
  return out;
}
SimMember picture_member(const MediaHash& m);

struct MediaSequences;
// Totals over every sequence, rows of the first 300.
SimSequencePart picture_sequence_part(const MediaSequences& found, const std::vector<MediaHash>& items);

// Totals over every group, rows of the first 300 groups' first 100 members (members no longer in the
// tree or removed from it left out). Caller holds the tree lock.
SimMediaResult sim_result_rows(const Tree& tree, const std::vector<std::vector<SimMember>>& groups,
                               SimSequencePart sequences, uint64_t files);

// The keys every similar-search status starts with, "running" to "cancelled".
void sim_status_head_json(JsonObjectWriter& w, const SimStatusHead& s);

std::string sim_media_result_json(const std::optional<SimMediaResult>& result);
std::string sim_status_json(const std::optional<SimStatus>& status);

// The "[simgroups]" line's text.
std::string sim_groups_line_text(uint32_t threshold, uint64_t groups, double ms);

}  // namespace kv
