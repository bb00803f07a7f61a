// Pairs of folders that hold largely the same files: an estimate from name-and-size keys over the
// tree, the verification of each pair's matched files by partial hash, and the file-by-file comparison
// of two folders.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/dupes/dupes.h"
#include "core/dupes/simjob.h"
#include "core/model/tree.h"
#include "core/views/trend.h"  // top_list_json

namespace kv {

struct SimFoldersParams {
  double min_similarity = 0.5;
  uint64_t min_shared_bytes = 10485760;
  uint64_t min_file_size = 4096;
  uint64_t max_files_per_key = 64;
  uint64_t max_pairs = 200;
};

struct SimFolderCandidate {
  uint64_t shared = 0;
  uint64_t union_bytes = 1;
  double similarity = 0;
  uint64_t a_bytes = 0;
  uint64_t b_bytes = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  bool verified = false;
};

struct PairScore {
  uint64_t union_bytes;
  double similarity;
};
PairScore pair_score(uint64_t shared, uint64_t a_bytes, uint64_t b_bytes);

// Caller holds the tree lock; `class_map` comes from folder_class_map(tree, 0).
std::vector<SimFolderCandidate> simfolders_pairs(const Tree& tree, uint32_t start,
                                                 const std::vector<uint8_t>& class_map,
                                                 const SimFoldersParams& params);
// Drops every pair whose two sides lie below the two sides of another pair of the list.
void drop_nested_pairs(const Tree& tree, std::vector<SimFolderCandidate>& pairs);

struct FolderFileEntry {
  uint32_t id = 0;
  uint64_t size = 0;
};
// Files below a folder by lower-cased relative path ('/' between levels); classed and linked items left out.
using FolderFileMap = std::unordered_map<std::string, FolderFileEntry>;
FolderFileMap folder_file_map(const Tree& tree, uint32_t folder, const std::vector<uint8_t>& class_map);

struct MatchedFile {
  std::string a_path;  // exact path bytes
  std::string b_path;
  uint64_t size = 0;
  uint32_t a_id = 0;
  uint32_t b_id = 0;
  uint32_t a_mtime = 0;
  uint32_t b_mtime = 0;
};
std::vector<MatchedFile> matched_files(const Tree& tree, uint32_t a, uint32_t b,
                                       const std::vector<uint8_t>& class_map);

struct SimFolderWork {
  SimFolderCandidate candidate;
  std::vector<MatchedFile> files;
};
// Verified pairs of at least `min_similarity`, `shared` largest first (stable in work-item order).
std::vector<SimFolderCandidate> verify_pairs(const std::vector<SimFolderWork>& work, double min_similarity,
                                             LockedHashCache& cache, SimProgress& progress);

struct SimFolderPair {
  std::string a_path;
  std::string b_path;
  double similarity = 0;
  uint64_t shared = 0;
  uint64_t a_bytes = 0;
  uint64_t b_bytes = 0;
  uint32_t a = 0;
  uint32_t b = 0;
};
// Paths of the pairs still in the tree: a pair one of whose folders was removed meanwhile is dropped.
std::vector<SimFolderPair> pair_records(const Tree& tree, const std::vector<SimFolderCandidate>& pairs);

// The finishing step under the tree lock: nested pairs dropped, the first `limit` (100) kept, their paths.
std::vector<SimFolderPair> sim_folders_finish(const Tree& tree, std::vector<SimFolderCandidate> verified,
                                              size_t limit = 100);

struct SimFoldersSnapshot : SimStatusHead {
  std::optional<std::vector<SimFolderPair>> result;
};
SimFoldersSnapshot sim_folders_snapshot(SimJob<SimFolderPair>& job);
std::string sim_folders_status_json(const SimFoldersSnapshot& s);
std::string sim_folders_line_text(size_t candidates, size_t pairs, uint64_t read_bytes, uint64_t cache_hits,
                                  double ms);

// ---- Comparing two folders ----

struct CompareGroup {
  std::vector<std::pair<std::string, uint64_t>> top;  // at most 50, largest first
  uint64_t count = 0;
  uint64_t bytes = 0;
};
struct FolderCompare {
  CompareGroup only_a, only_b, differ, same;
};

bool same_partial_hash(const MatchedFile& f, LockedHashCache& cache, DupesProgress& progress);
// The four groups from both folders' file maps and the set of matched files found to differ.
struct PairHash {
  size_t operator()(const std::pair<uint32_t, uint32_t>& p) const {
    return std::hash<uint64_t>{}((uint64_t{p.first} << 32) | p.second);
  }
};
using DifferingSet = std::unordered_map<std::pair<uint32_t, uint32_t>, bool, PairHash>;
FolderCompare folder_compare_groups(const FolderFileMap& a, const FolderFileMap& b,
                                    const DifferingSet& differing);
std::string folder_compare_json(const FolderCompare& c);

// Stable sort by a byte count, largest first, of the records from `from` on (insertion sort; for the
// short lists of a group).
template <class T, class Count>
void groups_sort_small(std::vector<T>& v, size_t from, Count count) {
  if (v.size() < 2) return;
  for (size_t i = std::max<size_t>(from, 1); i < v.size(); ++i) {
    T item = std::move(v[i]);
    size_t j = i;
    for (; j > 0 && count(v[j - 1]) < count(item); --j) v[j] = std::move(v[j - 1]);
    v[j] = std::move(item);
  }
}

}  // namespace kv
