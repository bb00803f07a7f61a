// A synthetic tree for the benchmarks: breadth-first levels with a fixed fanout, files on the last level
// with random sizes (a long tail) and random categories, totals and size order filled in.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/build.h"

namespace kv::bench {

inline uint64_t random_size(std::mt19937_64& rng) {
  // Mostly small files with a long tail, as on a real disk.
  return (rng() % 4096) << (rng() % 20);
}

inline void push_child(kv::Tree& t, uint32_t parent, bool dir, std::string_view name, uint64_t size,
                       uint16_t kind) {
  kv::Node n;
  n.parent = parent;
  n.size = size;
  n.alloc = size + 4096;
  n.name_off = static_cast<uint32_t>(t.names.size());
  n.flags = static_cast<uint16_t>((dir ? kv::FLAG_DIR : 0) | name.size());
  n.kind = kind;
  t.names.append(name);
  t.nodes.push_back(n);
}

// Breadth-first levels: each folder of level i gets fanout[i] children; the last level holds files.
inline kv::Tree level_tree(const std::vector<uint32_t>& fanout) {
  kv::Tree t;
  std::mt19937_64 rng(7);
  push_child(t, kv::NO_NODE, true, "/data", 0, 0);
  std::vector<uint32_t> level{0};
  for (size_t li = 0; li < fanout.size(); ++li) {
    const bool files = li + 1 == fanout.size();
    std::vector<uint32_t> next;
    for (uint32_t p : level) {
      t.nodes[p].first_child = t.size();
      t.nodes[p].child_count = fanout[li];
      for (uint32_t k = 0; k < fanout[li]; ++k) {
        next.push_back(t.size());
        std::string name = (files ? "file_" : "dir_") + std::to_string(k) + (files ? ".bin" : "");
        push_child(t, p, !files, name, files ? random_size(rng) : 0,
                   files ? static_cast<uint16_t>((rng() % 10) << 12) : 0);
      }
    }
    level = std::move(next);
  }
  for (uint32_t id = t.size(); id-- > 1;) {
    kv::Node& n = t.nodes[id];
    kv::Node& p = t.nodes[n.parent];
    p.size += n.size;
    p.alloc += n.alloc;
    p.files += n.is_dir() ? n.files : 1;
    p.dirs += n.is_dir() ? n.dirs + 1 : 0;
  }
  t.exts = {""};
  kv::tree_finalize(t);
  return t;
}

}  // namespace kv::bench
