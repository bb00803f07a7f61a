/*
 * Produces the child lists the views show. child_range and children_ids gather a node's children
 * that are not removed, clipped to the node list. sorted_children orders them by one of six keys,
 * and children_top5 picks the five largest. For size-descending requests on a complete tree, both
 * first read the tree's stored size order at the same positions as the child range and sort on the
 * spot only when that is refused. cached_sorted_children keeps the last sorted list in a one-entry
 * cache keyed by scan id, node, key, direction and tree generation, and the remaining helpers sort
 * lists of ids the caller supplies.
 */
#include "core/model/order.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/text.h"

namespace kv {

namespace {

// The child range clipped to the node list: a tree read from a damaged file may claim more.
std::pair<uint32_t, uint32_t> child_range(const Tree& t, uint32_t id) {
  const Node& n = t.nodes[id];
  // Example: first_child 10 and child_count 5 in a tree of 12 nodes gives {10, 12}; a first_child
  // of NO_NODE or past the end gives the empty range {0, 0}.
  if (n.first_child == NO_NODE || n.first_child >= t.nodes.size()) return {0, 0};
  // The sum is widened to 64 bits so first_child + child_count cannot wrap around before it is
  // clipped.
  uint64_t end = std::min<uint64_t>(uint64_t{n.first_child} + n.child_count, t.nodes.size());
  return {n.first_child, static_cast<uint32_t>(end)};
}

// The parent's slice of the stored size order, when the tree has one that covers the child range.
bool stored_slice(const Tree& t, uint32_t id, uint32_t& b, uint32_t& e) {
  // Returning false sends the caller back to sorting the children itself.
  if (!t.complete || t.order.empty()) return false;
  const Node& n = t.nodes[id];
  // A childless node counts as served from the stored order, with an empty slice.
  if (n.first_child == NO_NODE) {
    b = e = 0;
    return true;
  }
  uint64_t end = uint64_t{n.first_child} + n.child_count;
  // Unlike child_range, a range that runs past the stored order is not clipped; the whole slice is
  // refused.
  if (end > t.order.size()) return false;
  b = n.first_child;
  e = static_cast<uint32_t>(end);
  return true;
}

bool live(const Tree& t, uint32_t id) {
  // Stored order entries are ids rather than positions, so each is checked against the node list
  // before use.
  return id < t.nodes.size() && !t.nodes[id].removed();
}

template <class Less>
void sort_by(std::vector<uint32_t>& ids, Less less) {
  std::sort(ids.begin(), ids.end(), less);
}

}  // namespace

std::optional<SortKey> sort_key_from(std::string_view text) {
  // Matching is exact, so any other spelling or case gives nullopt.
  if (text == "size") return SortKey::Size;
  if (text == "alloc") return SortKey::Alloc;
  if (text == "name") return SortKey::Name;
  if (text == "files") return SortKey::Files;
  if (text == "dirs") return SortKey::Dirs;
  if (text == "mtime") return SortKey::Mtime;
  return std::nullopt;
}

std::string_view sort_key_text(SortKey k) {
  switch (k) {
    case SortKey::Size:
      return "size";
    case SortKey::Alloc:
      return "alloc";
    case SortKey::Name:
      return "name";
    case SortKey::Files:
      return "files";
    case SortKey::Dirs:
      return "dirs";
    case SortKey::Mtime:
      return "mtime";
  }
  // Reached only for a value outside the six enumerators.
  return "size";
}

std::vector<uint32_t> children_ids(const Tree& t, uint32_t id) {
  std::vector<uint32_t> out;
  auto [b, e] = child_range(t, id);
  // Removed children make the result shorter than the reserved size.
  out.reserve(e - b);
  for (uint32_t c = b; c < e; ++c)
    if (!t.nodes[c].removed()) out.push_back(c);
  return out;
}

void sort_text_then_id(std::vector<std::pair<std::string, uint32_t>>& pairs) {
  std::sort(pairs.begin(), pairs.end());  // byte-wise text, a prefix first, then id
}

std::vector<uint32_t> sorted_children(const Tree& t, uint32_t id, SortKey key, bool desc) {
  // Only size descending can use the stored order; every other key or direction sorts below.
  if (key == SortKey::Size && desc) {
    uint32_t b, e;
    if (stored_slice(t, id, b, e)) {
      // Served as stored: sizes changed by removals since finalisation do not reorder it.
      std::vector<uint32_t> out;
      out.reserve(e - b);
      // Removed or out-of-range ids in the slice are skipped, and the rest keep their stored
      // order.
      for (uint32_t i = b; i < e; ++i)
        if (live(t, t.order[i])) out.push_back(t.order[i]);
      return out;
    }
  }
  std::vector<uint32_t> ids = children_ids(t, id);
  const auto& n = t.nodes;
  switch (key) {
    case SortKey::Size:
      // Equal sizes put the higher id first here, so after the final reverse a descending list has
      // the lower id first, as size_order_less does.
      sort_by(ids,
              [&](uint32_t a, uint32_t b) { return n[a].size != n[b].size ? n[a].size < n[b].size : a > b; });
      break;
    case SortKey::Alloc:
      sort_by(ids, [&](uint32_t a, uint32_t b) {
        return n[a].alloc != n[b].alloc ? n[a].alloc < n[b].alloc : a > b;
      });
      break;
    case SortKey::Name: {
      std::vector<std::pair<std::string, uint32_t>> pairs;
      pairs.reserve(ids.size());
      // Names are lowercased first so case does not split the order; equal lowercased names fall
      // back to id.
      for (uint32_t c : ids) pairs.emplace_back(node_name_lower(t, c), c);
      sort_text_then_id(pairs);
      // The pairs have the same count as ids, so they overwrite it in place.
      for (size_t i = 0; i < pairs.size(); ++i) ids[i] = pairs[i].second;
      break;
    }
    case SortKey::Files:
      // Equal counts and sizes have no defined order; lower id first keeps it repeatable.
      sort_by(ids, [&](uint32_t a, uint32_t b) {
        // With desc, the final reverse turns this lower-id-first tie into higher id first.
        if (n[a].files != n[b].files) return n[a].files < n[b].files;
        return n[a].size != n[b].size ? n[a].size < n[b].size : a < b;
      });
      break;
    case SortKey::Dirs:
      sort_by(ids, [&](uint32_t a, uint32_t b) {
        if (n[a].dirs != n[b].dirs) return n[a].dirs < n[b].dirs;
        return n[a].size != n[b].size ? n[a].size < n[b].size : a < b;
      });
      break;
    case SortKey::Mtime:
      sort_by(ids, [&](uint32_t a, uint32_t b) {
        return n[a].mtime != n[b].mtime ? n[a].mtime < n[b].mtime : a < b;
      });
      break;
  }
  // Reversing also flips the tie order, which is why Size and Alloc break ties with the higher id
  // first.
  if (desc) std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> children_top5(const Tree& t, uint32_t id) {
  uint32_t b, e;
  if (stored_slice(t, id, b, e)) {
    std::vector<uint32_t> out;
    // Stops after five live entries and does no sorting, taking the stored slice as already in
    // size order.
    for (uint32_t i = b; i < e && out.size() < 5; ++i)
      if (live(t, t.order[i])) out.push_back(t.order[i]);
    return out;
  }
  std::vector<uint32_t> ids = children_ids(t, id);
  // size_order_less ranks larger sizes first, so the first five under this comparison are the five
  // largest.
  auto less = [&](uint32_t a, uint32_t c) { return size_order_less(t, a, c); };
  if (ids.size() > 5) {
    // Example: with 8 children, the five largest move to the front in no fixed order, the other
    // three are dropped, and the sort below orders the five.
    std::nth_element(ids.begin(), ids.begin() + 4, ids.end(), less);
    ids.resize(5);
  }
  std::sort(ids.begin(), ids.end(), less);
  return ids;
}

IdList cached_sorted_children(ViewCache& cache, uint64_t scan_id, const Tree& t, uint32_t id, SortKey key,
                              bool desc) {
  // The lookup and the replacement happen under one lock, so two callers cannot interleave updates
  // of the single entry.
  std::lock_guard guard(cache.lock);
  if (cache.entry) {
    const auto& e = *cache.entry;
    // A different tree generation is a miss even for the same node, key and direction.
    if (e.scan_id == scan_id && e.node == id && e.sort == key && e.desc == desc &&
        e.generation == t.generation)
      return e.list;
  }
  // The list is shared and const, so a caller keeps its copy even after a later call replaces the
  // entry.
  IdList list = std::make_shared<const std::vector<uint32_t>>(sorted_children(t, id, key, desc));
  cache.entry = ViewCache::Entry{scan_id, t.generation, list, id, key, desc};
  return list;
}

void sort_ids_by_size(const Tree& t, std::vector<uint32_t>& ids) {
  // The sort is not stable, so equal sizes end in no fixed order.
  std::sort(ids.begin(), ids.end(),
            [&](uint32_t a, uint32_t b) { return t.nodes[a].size > t.nodes[b].size; });
}

void sort_ids_by_size_desc(const Tree& t, std::vector<uint32_t>& ids) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&](uint32_t a, uint32_t b) { return t.nodes[a].size > t.nodes[b].size; });
}

void sort_ids_by_path(const Tree& t, std::vector<uint32_t>& ids) {
  std::vector<std::pair<std::string, uint32_t>> keyed;
  keyed.reserve(ids.size());
  // The whole path is lowercased, and stable_sort keeps equal keys in input order.
  for (uint32_t id : ids) keyed.emplace_back(to_lower(node_path(t, id)), id);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].second;
}

void sort_changes_by_size(const Tree& t, std::vector<ChangeRow>& rows) {
  // Equal sizes keep the caller's order.
  std::stable_sort(rows.begin(), rows.end(), [&](const ChangeRow& a, const ChangeRow& b) {
    return t.nodes[a.id].size > t.nodes[b.id].size;
  });
}

}  // namespace kv
