/*
 * Derives names, paths and lookups from the flat node array. Each folder's children occupy
 * consecutive ids starting at first_child, and a parent id is expected to be smaller than its
 * child's; every upward walk stops where that fails. Paths are built by climbing to node 0 and
 * joining names from the top down. find_path goes the other way: it matches the root's components,
 * then picks one child per remaining component. The selection helpers reduce ids to their topmost
 * members or expand folders into the non-empty files below them.
 */
#include "core/model/tree.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/text.h"

namespace kv {

namespace {

// Ids from the node up to the root. A parent id that is not smaller than its child can only come from
// a damaged tree, and would otherwise loop.
std::vector<uint32_t> chain_to_root(const Tree& t, uint32_t id) {
  std::vector<uint32_t> chain;
  uint32_t cur = id;
  while (true) {
    chain.push_back(cur);
    uint32_t p = t.nodes[cur].parent;
    if (p == NO_NODE || p >= cur) break;
    cur = p;
  }
  return chain;
}

void append_joined(std::string& out, std::string_view name) {
  // The separator is added only when the text doesn't already end in one, so a root of "/" joined
  // with "a" gives "/a", not "//a".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
}

// Root and argument keys of a path lookup: lossy text, trailing '/' dropped, lower-cased.
std::string path_key(std::string_view text) {
  std::string s = lossy_utf8(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return to_lower(s);
}

// The live child of `folder` with exactly these name bytes, else the first whose lower-cased name
// matches: on a case-sensitive file system "README" and "readme" are two files.
std::optional<uint32_t> child_named(const Tree& t, uint32_t folder, std::string_view piece) {
  const Node& n = t.nodes[folder];
  if (n.first_child == NO_NODE) return std::nullopt;
  // The sum is taken in 64 bits so it cannot wrap, and it is clamped to the node count.
  const uint64_t end = std::min<uint64_t>(uint64_t{n.first_child} + n.child_count, t.nodes.size());
  for (uint64_t c = n.first_child; c < end; ++c) {
    const uint32_t cid = static_cast<uint32_t>(c);
    if (!t.nodes[cid].removed() && node_name_bytes(t, cid) == piece) return cid;
  }
  // This second pass runs only when no live child has the exact bytes. Removed children never
  // match in either pass.
  const std::string lower = path_key(piece);
  for (uint64_t c = n.first_child; c < end; ++c) {
    const uint32_t cid = static_cast<uint32_t>(c);
    if (!t.nodes[cid].removed() && node_name_lower(t, cid) == lower) return cid;
  }
  return std::nullopt;
}

}  // namespace

std::string name_to_string(std::string_view bytes) {
  return lossy_utf8(bytes);
}

std::string_view node_name_bytes(const Tree& t, uint32_t id) {
  const Node& n = t.nodes[id];
  size_t off = n.name_off, len = n.name_len();
  // A damaged offset or length is clamped to the names buffer; an offset past its end yields an
  // empty name.
  if (off > t.names.size()) return {};
  if (len > t.names.size() - off) len = t.names.size() - off;
  return std::string_view(t.names).substr(off, len);
}

std::string node_name(const Tree& t, uint32_t id) {
  return name_to_string(node_name_bytes(t, id));
}

std::string node_name_lower(const Tree& t, uint32_t id) {
  return to_lower(node_name(t, id));
}

std::string node_path(const Tree& t, uint32_t id) {
  auto chain = chain_to_root(t, id);
  std::string out = node_name(t, chain.back());
  // Walks the chain from its topmost entry down. For chain [7, 3, 0], where nodes 0, 3 and 7 are
  // named "/data", "a" and "b", the result is "/data/a/b".
  for (size_t i = chain.size() - 1; i-- > 0;) append_joined(out, node_name(t, chain[i]));
  return out;
}

std::string node_nt_path(const Tree& t, uint32_t id) {
  auto chain = chain_to_root(t, id);
  std::string out(node_name_bytes(t, chain.back()));
  for (size_t i = chain.size() - 1; i-- > 0;) append_joined(out, node_name_bytes(t, chain[i]));
  return out;
}

std::optional<uint32_t> find_path(const Tree& t, std::string_view path) {
  if (t.nodes.empty()) return std::nullopt;
  std::string_view root = node_name_bytes(t, 0);
  // An absolute root cannot be reached by a relative path.
  if (!root.empty() && root.front() == '/' && !path.empty() && path.front() != '/') return std::nullopt;
  const auto root_parts = split_path_components(root, '/');
  const auto parts = split_path_components(path, '/');
  // A path equal to the root skips the loop below and yields node 0.
  if (parts.size() < root_parts.size()) return std::nullopt;
  for (size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i] && path_key(parts[i]) != path_key(root_parts[i])) return std::nullopt;
  }
  uint32_t cur = 0;
  for (size_t i = root_parts.size(); i < parts.size(); ++i) {
    auto hit = child_named(t, cur, parts[i]);
    if (!hit) return std::nullopt;
    cur = *hit;
  }
  return cur;
}

std::vector<uint32_t> top_level_ids(const Tree& t, const std::vector<uint32_t>& ids) {
  std::unordered_set<uint32_t> given(ids.begin(), ids.end());
  std::unordered_set<uint32_t> kept;
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    // Out-of-range, removed and already-kept ids are dropped, and the rest keep input order.
    if (!t.has(id) || t.nodes[id].removed() || kept.contains(id)) continue;
    bool hidden = false;
    // An id is hidden when any ancestor is also in the input: for ids [5, 2], where 2 is the
    // parent of 5, the result is [2].
    for (uint32_t p = t.nodes[id].parent, prev = id; p != NO_NODE && p < prev;
         prev = p, p = t.nodes[p].parent) {
      if (given.contains(p)) {
        hidden = true;
        break;
      }
    }
    if (hidden) continue;
    kept.insert(id);
    out.push_back(id);
  }
  return out;
}

void collect_linked_file_ids(const Tree& t, uint32_t start, std::vector<uint32_t>& out) {
  // Depth-first with an explicit stack. A removed folder's whole subtree is skipped, and empty
  // files are never collected.
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    if (!t.has(id)) continue;
    const Node& n = t.nodes[id];
    if (n.removed()) continue;
    if (n.is_dir()) {
      if (n.first_child == NO_NODE) continue;
      uint64_t end = std::min<uint64_t>(uint64_t{n.first_child} + n.child_count, t.nodes.size());
      for (uint64_t c = n.first_child; c < end; ++c) stack.push_back(static_cast<uint32_t>(c));
    } else if (n.size != 0) {
      out.push_back(id);
    }
  }
}

std::vector<uint32_t> expand_file_ids(const Tree& t, const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    if (!t.has(id)) continue;
    const Node& n = t.nodes[id];
    // Folders go through collect_linked_file_ids, which skips removed ones itself; plain files
    // count only when live and non-empty.
    if (n.is_dir())
      collect_linked_file_ids(t, id, out);
    else if (!n.removed() && n.size != 0)
      out.push_back(id);
  }
  return out;
}

}  // namespace kv
