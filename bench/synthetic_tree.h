// A large synthetic tree for benchmarks: folders of files laid out as the scanners lay them out
// (children contiguous, parents before children), with folder totals summed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/model/tree.h"

namespace kv::bench {

struct FolderSpec {
  std::string name;
  std::vector<std::string> files;
  uint32_t subfolders = 0;  // of `files_per_sub` files each, named "s{i}"
  uint32_t files_per_sub = 0;
};

inline uint32_t push_node(Tree& t, uint32_t parent, const std::string& name, bool dir, uint64_t size) {
  Node n;
  n.parent = parent;
  n.size = size;
  n.alloc = size;
  n.mtime = 1'600'000'000;
  n.name_off = static_cast<uint32_t>(t.names.size());
  n.flags = static_cast<uint16_t>(name.size() | (dir ? FLAG_DIR : 0));
  t.names += name;
  t.nodes.push_back(n);
  return t.size() - 1;
}

// Root "/data" holding the given folders; each folder holds its files, then its sub-folders of files.
inline Tree synthetic_tree(const std::vector<FolderSpec>& folders) {
  Tree t;
  std::mt19937_64 rng(7);
  push_node(t, NO_NODE, "/data", true, 0);
  t.nodes[0].first_child = 1;
  t.nodes[0].child_count = static_cast<uint32_t>(folders.size());
  std::vector<uint32_t> ids;
  for (const FolderSpec& f : folders) ids.push_back(push_node(t, 0, f.name, true, 0));
  std::vector<std::pair<uint32_t, uint32_t>> subs;  // (sub-folder id, files)
  for (size_t i = 0; i < folders.size(); ++i) {
    const FolderSpec& f = folders[i];
    t.nodes[ids[i]].first_child = t.size();
    t.nodes[ids[i]].child_count = static_cast<uint32_t>(f.files.size()) + f.subfolders;
    for (const std::string& name : f.files) push_node(t, ids[i], name, false, rng() % (1u << 20));
    for (uint32_t s = 0; s < f.subfolders; ++s)
      subs.emplace_back(push_node(t, ids[i], "s" + std::to_string(s), true, 0), f.files_per_sub);
  }
  for (auto [id, count] : subs) {
    t.nodes[id].first_child = t.size();
    t.nodes[id].child_count = count;
    for (uint32_t k = 0; k < count; ++k)
      push_node(t, id, "File_" + std::to_string(k) + (k % 7 == 0 ? ".log" : ".dat"), false,
                rng() % (1u << 20));
  }
  for (uint32_t id = t.size(); id-- > 1;) {
    Node& p = t.nodes[t.nodes[id].parent];
    p.size += t.nodes[id].size;
    p.alloc += t.nodes[id].alloc;
    if (t.nodes[id].is_dir()) {
      p.files += t.nodes[id].files;
      p.dirs += t.nodes[id].dirs + 1;
    } else {
      p.files += 1;
    }
  }
  t.generation = 1;
  t.complete = true;
  return t;
}

}  // namespace kv::bench
