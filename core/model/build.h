// Growing a tree from listed folders (one lock-free batch per folder, merged in one short step) and
// finishing it: per-parent size order, folder categories, installation into the scan record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/scanrec.h"
#include "core/model/tree.h"
#include "platform/fs.h"

namespace kv {

// A sub-folder of a batch that is to be listed next.
struct ChildDir {
  uint32_t node = 0;      // index within the batch; tree id after the merge = merge base + node
  uint32_t path_off = 0;  // byte offset in the batch's child_paths
  uint32_t path_len = 0;  // bytes
  std::string lower_name;
};

// The entries of one listed folder, built by one thread without any lock.
struct DirBatch {
  std::vector<Node> nodes;  // name_off relative to `names`; parent and children filled by the merge
  std::string names;        // name bytes back to back
  std::string child_paths;  // exact name bytes of the sub-folders to list, back to back
  std::vector<ChildDir> child_dirs;
  uint64_t bytes = 0;
  uint64_t alloc = 0;
  uint32_t files = 0;
  uint32_t dirs = 0;  // reparse folders included
  uint32_t max_mtime = 0;

  std::string_view child_name(const ChildDir& c) const {
    return std::string_view(child_paths).substr(c.path_off, c.path_len);
  }
};

// One entry as the Linux lister hands it in: the name's bytes, stored unchanged. `attributes` are
// ATTR_* bits (platform/fs.h).
void batch_push_entry(DirBatch& batch, std::string_view name, uint32_t attributes, uint64_t size,
                      uint64_t alloc, uint32_t mtime, bool in_dev_cache);
// The same for a name read from an on-disk structure as UTF-16 (stored as WTF-8).
void batch_push_entry(DirBatch& batch, std::u16string_view name, uint32_t attributes, uint64_t size,
                      uint64_t alloc, uint32_t mtime, bool in_dev_cache);

// Appends the batch as the children of `folder` and raises the totals of the folder and every
// ancestor. `listed` is false when opening or listing the folder failed. Caller holds the tree lock.
void merge_batch(Tree& tree, uint32_t folder, const DirBatch& batch, bool listed);

// Builds the per-parent size order and the folder categories, then marks the tree complete.
void tree_finalize(Tree& tree);

// Replaces the record's tree by a finished one (finalising it first when needed) and marks the
// scan done. Takes the tree lock only for the swap.
void install_scan_tree(ScanShared& shared, Tree tree, double elapsed_ms);

}  // namespace kv
