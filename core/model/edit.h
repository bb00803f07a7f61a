// Changes to a finished tree without a full rescan: removing items, dropping a moved folder's
// contents, replacing a folder's subtree by a fresh scan of it. Caller holds the tree lock.
#pragma once

#include <cstdint>

#include "core/model/tree.h"

namespace kv {

// Marks the node and its subtree removed and lowers every ancestor by its totals (never below 0).
// Returns the node's size; 0 when the id is the root, unknown or already removed.
uint64_t remove_node(Tree& tree, uint32_t id);

// Removes every child of the folder and marks the folder as the link left in its place.
uint64_t remove_children(Tree& tree, uint32_t folder);

// Replaces the folder's children by those of `fresh`, whose root stands for the folder, then
// finalises the tree. `fresh` holds at least its root. Extension ids of the grafted files are carried over by
// name into the tree's own extension list.
void graft_subtree(Tree& tree, uint32_t folder, Tree fresh);

}  // namespace kv
