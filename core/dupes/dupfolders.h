// Folders whose whole contents repeat each other: a bottom-up shape signature of names (ASCII case
// folded), sizes and kinds, then a content hash over the files' partial hashes, confirmed by
// whole-content hashes, and nested repeats dropped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/dupes/dupes.h"
#include "core/model/tree.h"

namespace kv {

inline constexpr uint64_t DUPFOLDERS_MIN_SIZE = 1048576;

struct FolderFile {
  std::string rel;   // lower-cased path below the candidate folder, levels joined by '/'
  std::string path;  // exact path bytes
  uint64_t size = 0;
  uint32_t mtime = 0;
};

struct FolderCandidate {
  std::vector<FolderFile> files;  // by `rel`
  uint64_t size = 0;
  uint64_t file_count = 0;
  uint32_t id = 0;
};
using CandidateGroup = std::vector<FolderCandidate>;

struct DupFolderGroup {
  std::vector<uint32_t> ids;
  uint64_t size = 0;
  uint64_t file_count = 0;
};

// Folders below `root` (not `root` itself) of at least `min_size` bytes that share their shape with
// another; folders with a non-zero `locked` byte are not entered. Caller holds the tree lock.
std::vector<CandidateGroup> dupfolders_candidates(const Tree& tree, uint32_t root,
                                                  const std::vector<uint8_t>& locked, uint64_t min_size);
// The files anywhere below `folder` as (relative path, id), by path bytes then id.
std::vector<std::pair<std::string, uint32_t>> dupfolders_walk(const Tree& tree, uint32_t folder);

// Groups of folders with equal content; stops between candidate groups on cancel.
std::vector<DupFolderGroup> dupfolders_content_hash(std::vector<CandidateGroup> groups,
                                                    LockedHashCache& cache, DupesProgress& progress);

// Drops removed folders and groups left with fewer than two, puts each group in path order, drops
// groups that only repeat another group from inside, and sorts by wasted bytes. Caller holds the lock.
std::vector<DupFolderGroup> dupfolders_finish(const Tree& tree, std::vector<DupFolderGroup> groups);

}  // namespace kv
