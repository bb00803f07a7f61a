// Keep and review marks of a tree: whether a node lies under a folder the user asked to keep.
// The tree's tag map is filled by the tag store's refresh; an empty map keeps nothing.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/model/tree.h"

namespace kv {

inline constexpr uint8_t TAG_KEEP = 1;
inline constexpr uint8_t TAG_REVIEW = 2;

// True when the node itself or a folder on its parent chain is tagged keep. Caller holds the tree lock.
bool is_kept(const Tree& tree, const std::unordered_map<uint32_t, uint8_t>& tags, uint32_t id);
inline bool is_kept(const Tree& tree, uint32_t id) {
  return is_kept(tree, tree.tags, id);
}

}  // namespace kv
