/*
 * Finds folders whose whole contents repeat elsewhere under a root. dupfolders_candidates gives
 * every folder a shape signature built bottom-up from the lower-cased names, sizes and child
 * signatures of its entries. Folders sharing a signature become candidate groups, each with its
 * sorted list of files. dupfolders_content_hash narrows each group by a per-folder hash over the
 * partial file hashes, then confirms survivors by whole-content hashes, both through the shared
 * LockedHashCache. dupfolders_finish then drops members that are gone, orders each group by path,
 * removes groups that lie inside other groups and sorts by wasted bytes.
 */
#include "core/dupes/dupfolders.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/base/text.h"
#include "core/dupes/dupespage.h"

namespace kv {

namespace {

using Sig = std::array<uint8_t, 32>;

// One child as seen by its parent's shape. sig is filled only for folders, so files differ only by
// name and size.
struct ShapeEntry {
  std::string name;
  uint64_t size;
  uint8_t is_dir;
  Sig sig;
};

bool is_zero(const Sig& s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

void feed(blake3_hasher& h, const void* data, uint64_t len) {
  // Every field is length-prefixed. Without this, names "ab" then "c" would hash the same as "a"
  // then "bc".
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(len >> (8 * i));
  blake3_hasher_update(&h, le, sizeof le);
  blake3_hasher_update(&h, data, static_cast<size_t>(len));
}

void feed_u64(blake3_hasher& h, uint64_t v) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
  feed(h, le, 8);
}

template <class Fn>
void for_children(const Tree& t, uint32_t id, Fn fn) {
  const Node& n = t.nodes[id];
  // Children are contiguous ids from first_child; removed ones are skipped.
  if (n.first_child == NO_NODE) return;
  for (uint32_t i = 0; i < n.child_count; ++i)
    if (!t.nodes[n.first_child + i].removed()) fn(n.first_child + i);
}

Sig shape_signature(const Tree& t, uint32_t id, const std::vector<Sig>& sigs) {
  std::vector<ShapeEntry> entries;
  for_children(t, id, [&](uint32_t c) {
    const Node& n = t.nodes[c];
    // Names are compared in ASCII lower case, so folders differing only in the case of those
    // letters get the same shape.
    entries.push_back({ascii_lower(node_name_bytes(t, c)), n.size, static_cast<uint8_t>(n.is_dir() ? 1 : 0),
                       n.is_dir() ? sigs[c] : Sig{}});
  });
  // Sorting makes the signature independent of the order children are stored in the tree.
  std::sort(entries.begin(), entries.end(), [](const ShapeEntry& a, const ShapeEntry& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
    if (int c = a.name.compare(b.name)) return c < 0;
    if (a.size != b.size) return a.size < b.size;
    if (a.is_dir != b.is_dir) return a.is_dir < b.is_dir;
    return a.sig < b.sig;
  });
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const ShapeEntry& e : entries) {
    feed(h, e.name.data(), e.name.size());
    feed_u64(h, e.size);
    feed(h, &e.is_dir, 1);
    feed(h, e.sig.data(), e.sig.size());
  }
  Sig out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

struct SigHasher {
  size_t operator()(const Sig& s) const {
    size_t v;
    std::memcpy(&v, s.data(), sizeof v);
    return v;
  }
};

// One folder's hash over (relative path, per-file hash) for every file; none when a file fails.
template <class FileHash>
std::optional<Sig> folder_hash(const FolderCandidate& f, FileHash file_hash) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const FolderFile& file : f.files) {
    auto fh = file_hash(file);
    if (!fh) return std::nullopt;
    feed(h, file.rel.data(), file.rel.size());
    feed(h, fh->data(), fh->size());
  }
  Sig out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Splits folders by a per-folder hash; only sets of two or more, each in the order given.
template <class HashOf>
std::vector<std::vector<const FolderCandidate*>> split_by(const std::vector<const FolderCandidate*>& folders,
                                                          HashOf hash_of) {
  std::unordered_map<Sig, size_t, SigHasher> slot;
  std::vector<std::vector<const FolderCandidate*>> out;
  for (const FolderCandidate* f : folders) {
    auto h = hash_of(*f);
    // A folder whose hash failed leaves its group.
    if (!h) continue;
    auto [it, fresh] = slot.try_emplace(*h, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(f);
  }
  std::erase_if(out, [](const auto& g) { return g.size() < 2; });
  return out;
}

}  // namespace

std::vector<std::pair<std::string, uint32_t>> dupfolders_walk(const Tree& t, uint32_t folder) {
  std::vector<std::pair<std::string, uint32_t>> files;
  // Iterative walk carrying each folder's relative prefix. The final sort gives every folder a
  // canonical file order, regardless of how the tree stores its children.
  std::vector<std::pair<uint32_t, std::string>> stack{{folder, std::string()}};
  while (!stack.empty()) {
    auto [id, prefix] = std::move(stack.back());
    stack.pop_back();
    for_children(t, id, [&](uint32_t c) {
      std::string lower = to_lower(node_name(t, c));
      // '/' joins levels: a Linux name may itself hold '\'.
      std::string rel = prefix.empty() ? lower : prefix + "/" + lower;
      if (t.nodes[c].is_dir()) {
        stack.emplace_back(c, std::move(rel));
      } else {
        files.emplace_back(std::move(rel), c);
      }
    });
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<CandidateGroup> dupfolders_candidates(const Tree& t, uint32_t root,
                                                  const std::vector<uint8_t>& locked, uint64_t min_size) {
  std::vector<CandidateGroup> out;
  // Invalid, removed or non-folder roots yield nothing.
  if (root >= t.size() || !t.nodes[root].is_dir() || t.nodes[root].removed()) return out;
  auto is_locked = [&](uint32_t id) { return id < locked.size() && locked[id] != 0; };

  std::vector<uint32_t> visiting, stack{root};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    visiting.push_back(id);
    for_children(t, id, [&](uint32_t c) {
      // Locked folders are not entered. Their signature stays all-zero, which excludes them from
      // grouping while still feeding their name and size into their parent's shape.
      if (t.nodes[c].is_dir() && !is_locked(c)) stack.push_back(c);
    });
  }
  std::vector<Sig> sigs(t.size());
  // visiting is in pre-order, with every child after its parent. Walking it backwards computes
  // each child's signature before its parent reads it.
  for (size_t i = visiting.size(); i-- > 0;) sigs[visiting[i]] = shape_signature(t, visiting[i], sigs);

  std::map<Sig, std::vector<uint32_t>> by_sig;
  for (uint32_t id = 0; id < t.size(); ++id) {
    const Node& n = t.nodes[id];
    // Skips the root itself, any folder not visited, and folders below min_size or holding no
    // files.
    if (id == root || is_zero(sigs[id]) || !n.is_dir() || n.size < min_size || n.files == 0) continue;
    by_sig[sigs[id]].push_back(id);
  }
  std::vector<std::vector<uint32_t>> groups;
  for (auto& [sig, ids] : by_sig)
    if (ids.size() >= 2) groups.push_back(std::move(ids));
  // Largest folders first; stable, so equal sizes keep signature order.
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    return t.nodes[a.front()].size > t.nodes[b.front()].size;
  });
  for (const auto& ids : groups) {
    CandidateGroup group;
    for (uint32_t id : ids) {
      FolderCandidate c{{}, t.nodes[id].size, t.nodes[id].files, id};
      for (auto& [rel, fid] : dupfolders_walk(t, id))
        c.files.push_back({std::move(rel), node_nt_path(t, fid), t.nodes[fid].size, t.nodes[fid].mtime});
      group.push_back(std::move(c));
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<DupFolderGroup> dupfolders_content_hash(std::vector<CandidateGroup> groups,
                                                    LockedHashCache& cache, DupesProgress& progress) {
  uint64_t total = 0;
  for (const auto& g : groups)
    for (const auto& f : g) total += f.size;
  progress.total_bytes.store(total);

  // done_bytes gains the whole file size when its partial hash succeeds. This covers the part of
  // the total set above.
  auto partial = [&](const FolderFile& f) {
    auto h = cached_partial_hash(f.path, f.size, f.mtime, cache, progress);
    if (h) progress.done_bytes.fetch_add(f.size, std::memory_order_relaxed);
    return h;
  };
  // The partial hash sees only both ends of a large file: identical folders are offered for deletion,
  // so each group is confirmed by whole contents before it is reported.
  auto full = [&](const FolderFile& f) { return cached_full_hash(f.path, f.size, f.mtime, cache, progress); };

  std::vector<DupFolderGroup> out;
  for (const CandidateGroup& group : groups) {
    // Cancel is checked once per candidate group, so a group already started finishes its hashing.
    if (progress.cancel.load()) break;
    std::vector<const FolderCandidate*> folders;
    for (const auto& f : group) folders.push_back(&f);
    for (const auto& same :
         split_by(folders, [&](const FolderCandidate& f) { return folder_hash(f, partial); })) {
      // Confirming reads every large file in full, so the total grows by their sizes before stage
      // two of this group.
      uint64_t confirm = 0;
      for (const FolderCandidate* f : same)
        for (const FolderFile& file : f->files)
          if (file.size > DUPES_SMALL) confirm += file.size;
      progress.total_bytes.fetch_add(confirm);
      for (const auto& confirmed :
           split_by(same, [&](const FolderCandidate& f) { return folder_hash(f, full); })) {
        // Size and file count are taken from the first folder, since the hashes make the members
        // equal.
        DupFolderGroup g{{}, confirmed.front()->size, confirmed.front()->file_count};
        for (const FolderCandidate* f : confirmed) g.ids.push_back(f->id);
        out.push_back(std::move(g));
      }
    }
  }
  return out;
}

std::vector<DupFolderGroup> dupfolders_finish(const Tree& t, std::vector<DupFolderGroup> groups) {
  for (DupFolderGroup& g : groups) {
    // Drops folders removed since the search, then orders the rest by path for display.
    std::erase_if(g.ids, [&](uint32_t id) { return !t.has(id) || node_gone(t, id); });
    std::vector<std::pair<std::string, uint32_t>> keyed;
    for (uint32_t id : g.ids) keyed.emplace_back(node_path(t, id), id);
    std::sort(keyed.begin(), keyed.end());
    g.ids.clear();
    for (auto& [path, id] : keyed) g.ids.push_back(id);
  }
  std::erase_if(groups, [](const DupFolderGroup& g) { return g.ids.size() < 2; });

  // An id in several groups maps to the last of them.
  std::unordered_map<uint32_t, size_t> group_of;
  for (size_t i = 0; i < groups.size(); ++i)
    for (uint32_t id : groups[i].ids) group_of[id] = i;
  // True when some ancestor of id belongs to a different group.
  auto nested = [&](uint32_t id, size_t own) {
    for (uint32_t p = t.nodes[id].parent; p != NO_NODE && p < t.size(); p = t.nodes[p].parent) {
      auto it = group_of.find(p);
      if (it != group_of.end() && it->second != own) return true;
    }
    return false;
  };
  std::vector<bool> drop(groups.size());
  // A group is dropped when every member sits inside a member of another group. If folders A and B
  // match, their matching subfolders A/x and B/x are reported only through the A–B group.
  for (size_t i = 0; i < groups.size(); ++i)
    drop[i] =
        std::all_of(groups[i].ids.begin(), groups[i].ids.end(), [&](uint32_t id) { return nested(id, i); });
  std::vector<DupFolderGroup> out;
  for (size_t i = 0; i < groups.size(); ++i)
    if (!drop[i]) out.push_back(std::move(groups[i]));
  std::stable_sort(out.begin(), out.end(), [](const DupFolderGroup& a, const DupFolderGroup& b) {
    // Sorted by waste, size × (copies − 1). Every group left has at least two members, so the
    // subtraction cannot wrap.
    return a.size * (a.ids.size() - 1) > b.size * (b.ids.size() - 1);
  });
  return out;
}

}  // namespace kv
