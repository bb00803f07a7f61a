/*
 * Edits a loaded tree in place. Nodes are never taken out of the node array: they are flagged
 * KIND_REMOVED, so every id stays stable, and each change bumps generation. remove_node subtracts
 * a subtree's totals from every ancestor before flagging it. remove_children applies remove_node
 * to each child and marks the folder as a link. graft_subtree removes a folder's children and
 * appends a fresh tree's nodes after the existing ones, with ExtRemap carrying extension ids over
 * by name. It then raises the ancestors by what the folder gained.
 */
#include "core/model/edit.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/build.h"
#include "core/model/categories.h"

namespace kv {
namespace {

// Saturates at 0 instead of wrapping when a total is already lower than the amount removed. In the
// uint32_t form, v 5 and d 7 give 0.
void sub_clamped(uint64_t& v, uint64_t d) {
  v = v > d ? v - d : 0;
}
void sub_clamped(uint32_t& v, uint64_t d) {
  v = v > d ? static_cast<uint32_t>(v - d) : 0;
}

// Takes a copy of the child ids first, so callers can change the tree while looping over it.
std::vector<uint32_t> child_ids_now(const Tree& t, uint32_t id) {
  std::vector<uint32_t> ids;
  const Node& n = t.nodes[id];
  if (n.first_child == NO_NODE) return ids;
  for (uint32_t i = 0; i < n.child_count; ++i) ids.push_back(n.first_child + i);
  return ids;
}

// Maps extension ids of a fresh tree onto the target tree's list by name, adding names it lacks.
struct ExtRemap {
  Tree& target;
  const std::vector<std::string>& source;
  std::unordered_map<std::string, uint16_t> by_name;
  std::unordered_map<uint16_t, uint16_t> done;

  ExtRemap(Tree& t, const std::vector<std::string>& src) : target(t), source(src) {
    // Entry 0 is the empty "no extension" name, so an empty list gets one before any name is
    // added.
    if (target.exts.empty()) target.exts.emplace_back();
    for (size_t i = 1; i < target.exts.size(); ++i) by_name.emplace(target.exts[i], static_cast<uint16_t>(i));
  }

  uint16_t map(uint16_t id) {
    if (id == 0) return 0;
    if (auto it = done.find(id); it != done.end()) return it->second;
    uint16_t out = 0;
    if (id < source.size() && !source[id].empty()) {
      if (auto it = by_name.find(source[id]); it != by_name.end()) {
        out = it->second;
      } else if (target.exts.size() < EXT_REGISTRY_MAX) {
        out = static_cast<uint16_t>(target.exts.size());
        target.exts.push_back(source[id]);
        by_name.emplace(source[id], out);
      }
    }
    done.emplace(id, out);
    return out;
  }
};

}  // namespace

uint64_t remove_node(Tree& t, uint32_t id) {
  if (id == 0 || id >= t.size() || t.nodes[id].removed()) return 0;
  const Node& n = t.nodes[id];
  uint64_t s = n.size, a = n.alloc;
  uint64_t files = n.is_dir() ? n.files : 1;
  // A folder counts itself plus its sub-folders: a folder with dirs 3 lowers each ancestor's dirs
  // by 4.
  uint64_t dirs = n.is_dir() ? uint64_t{n.dirs} + 1 : 0;
  // Follows parent links up to the root, whose parent is NO_NODE.
  for (uint32_t p = n.parent; p != NO_NODE; p = t.nodes[p].parent) {
    Node& an = t.nodes[p];
    sub_clamped(an.size, s);
    sub_clamped(an.alloc, a);
    sub_clamped(an.files, files);
    sub_clamped(an.dirs, dirs);
  }
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    uint32_t cur = stack.back();
    stack.pop_back();
    Node& c = t.nodes[cur];
    c.kind |= KIND_REMOVED;
    if (c.first_child == NO_NODE) continue;
    for (uint32_t i = 0; i < c.child_count; ++i) stack.push_back(c.first_child + i);
  }
  t.generation += 1;
  return s;
}

uint64_t remove_children(Tree& t, uint32_t folder) {
  uint64_t sum = 0;
  for (uint32_t c : child_ids_now(t, folder)) sum += remove_node(t, c);
  // Setting FLAG_REPARSE marks the folder as the link left in place; tree_diff does not descend
  // into folders with this flag.
  t.nodes[folder].flags |= FLAG_REPARSE;
  t.generation += 1;
  return sum;
}

void graft_subtree(Tree& t, uint32_t f, Tree s) {
  for (uint32_t c : child_ids_now(t, f)) remove_node(t, c);

  // Source node i lands at index base+i, and the source root stands for f. With a 100-node target,
  // source node 1 becomes node 100.
  uint32_t base = t.size() - 1;
  auto translate = [&](uint32_t id) { return id == NO_NODE ? NO_NODE : id == 0 ? f : base + id; };
  uint32_t names_base = static_cast<uint32_t>(t.names.size());
  // The source names are appended, so every grafted name offset is shifted by names_base.
  t.names.append(s.names);

  ExtRemap exts(t, s.exts);
  t.nodes.reserve(t.nodes.size() + s.nodes.size() - 1);
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    Node n = s.nodes[i];
    n.parent = translate(n.parent);
    n.first_child = translate(n.first_child);
    n.name_off += names_base;
    // The top 4 bits of kind are kept as they are; the low 12 bits hold the extension id and are
    // remapped.
    n.kind = static_cast<uint16_t>((n.kind & 0xF000) | exts.map(n.kind & 0x0FFF));
    t.nodes.push_back(n);
  }
  // When file refs are kept, the new nodes get 0.
  if (!t.file_refs.empty()) t.file_refs.resize(t.nodes.size(), 0);

  // f's own exclusion is replaced by the source's; a source root exclusion maps back to f.
  t.excluded.erase(f);
  for (uint32_t x : s.excluded) t.excluded.insert(translate(x));

  Node& fn = t.nodes[f];
  const Node& sr = s.nodes[0];
  Node old = fn;
  fn.first_child = translate(sr.first_child);
  fn.child_count = sr.child_count;
  fn.size = sr.size;
  fn.alloc = sr.alloc;
  fn.files = sr.files;
  fn.dirs = sr.dirs;
  fn.mtime = sr.mtime;
  fn.flags &= ~FLAG_PENDING;  // listed now: a walk still running must not merge it again

  // The removal loop has already lowered f and its ancestors, so old holds f's totals after that
  // removal and the increase is what the fresh scan adds. For example, 500 bytes of old children
  // removed and 800 grafted raise each ancestor by 800.
  auto grow = [](auto now, auto was) { return now > was ? uint64_t(now - was) : 0; };
  uint64_t ds = grow(fn.size, old.size), da = grow(fn.alloc, old.alloc);
  uint64_t df = grow(fn.files, old.files), dd = grow(fn.dirs, old.dirs);
  for (uint32_t p = fn.parent; p != NO_NODE; p = t.nodes[p].parent) {
    Node& an = t.nodes[p];
    an.size += ds;
    an.alloc += da;
    an.files += static_cast<uint32_t>(df);
    an.dirs += static_cast<uint32_t>(dd);
  }
  // A tree still being walked is finalised when its walk ends; finalising it now would mark it complete.
  if (t.complete)
    tree_finalize(t);
  else
    t.generation += 1;
}

}  // namespace kv
