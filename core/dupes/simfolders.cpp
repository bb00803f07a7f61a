#include "core/dupes/simfolders.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/dupes/dupespage.h"

namespace kv {

namespace {

uint8_t class_of(const std::vector<uint8_t>& map, uint32_t id) {
  return id < map.size() ? map[id] : 0;
}

bool is_ancestor(const Tree& t, uint32_t anc, uint32_t node) {
  for (uint32_t p = t.nodes[node].parent; p != NO_NODE && p < t.size(); p = t.nodes[p].parent)
    if (p == anc) return true;
  return false;
}

std::vector<uint32_t> ancestors(const Tree& t, uint32_t id) {
  std::vector<uint32_t> out;
  for (uint32_t p = t.nodes[id].parent; p != NO_NODE && p < t.size(); p = t.nodes[p].parent) out.push_back(p);
  return out;
}

uint64_t pair_key(uint32_t x, uint32_t y) {
  return (uint64_t{std::min(x, y)} << 32) | std::max(x, y);
}

uint64_t mix64(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ull;
  return v ^ (v >> 33);
}

// FNV-1a over the ASCII-folded bytes, then a finaliser for a well-mixed 64-bit value.
uint64_t name_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  }
  return mix64(h);
}

template <class Fn>
void for_children(const Tree& t, uint32_t id, Fn fn) {
  const Node& n = t.nodes[id];
  if (n.first_child == NO_NODE) return;
  for (uint32_t i = 0; i < n.child_count; ++i) fn(n.first_child + i);
}

void sort_by_shared(std::vector<SimFolderCandidate>& v) {
  std::stable_sort(v.begin(), v.end(), [](const SimFolderCandidate& x, const SimFolderCandidate& y) {
    return x.shared > y.shared;
  });
}

void write_group(std::string& out, const CompareGroup& g) {
  JsonObjectWriter w;
  json_entry_u64(w, "count", g.count);
  json_entry_u64(w, "bytes", g.bytes);
  top_list_json(w, g.top);
  out += std::move(w).finish();
}

}  // namespace

PairScore pair_score(uint64_t shared, uint64_t a_bytes, uint64_t b_bytes) {
  const uint64_t sum = a_bytes + b_bytes;
  const uint64_t u = std::max<uint64_t>(sum > shared ? sum - shared : 0, 1);
  return {u, static_cast<double>(shared) / static_cast<double>(u)};
}

std::vector<SimFolderCandidate> simfolders_pairs(const Tree& t, uint32_t start,
                                                 const std::vector<uint8_t>& class_map,
                                                 const SimFoldersParams& params) {
  std::vector<SimFolderCandidate> out;
  if (start >= t.size()) return out;
  // 1. Counted bytes, bottom-up over the visiting order.
  std::vector<uint64_t> counted(t.size(), 0);
  std::vector<uint32_t> visited, stack{start};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[id];
    if (n.removed()) continue;
    visited.push_back(id);
    if (n.is_dir() && !(n.flags & FLAG_REPARSE)) for_children(t, id, [&](uint32_t c) { stack.push_back(c); });
  }
  for (size_t i = visited.size(); i-- > 0;) {
    const uint32_t id = visited[i];
    const Node& n = t.nodes[id];
    if (!n.is_dir() && class_of(class_map, id) == 0) counted[id] += n.size;
    if (id != start && n.parent != NO_NODE) counted[n.parent] += counted[id];
  }

  // 2. Key map, in visiting order: files chained per key in one open-addressing table, no allocation
  // per file or per key.
  struct Keyed {
    uint64_t name;
    uint64_t size;
    uint32_t id;
    uint32_t next;   // next file of the same key in visiting order, or NONE
    uint32_t count;  // on a key's first file: the files of the key; 0 on the others
  };
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  std::vector<Keyed> files;
  stack = {start};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[id];
    if (n.removed()) continue;
    if (n.is_dir()) {
      for_children(t, id, [&](uint32_t c) { stack.push_back(c); });
    } else if (n.size >= params.min_file_size && class_of(class_map, id) == 0) {
      files.push_back({name_hash(node_name_bytes(t, id)), n.size, id, NONE, 0});
    }
  }
  struct Slot {
    uint32_t head = NONE, tail = NONE;
  };
  size_t cap = 16;
  while (cap < files.size() * 2) cap <<= 1;
  std::vector<Slot> table(cap);
  for (uint32_t i = 0; i < files.size(); ++i) {
    Keyed& f = files[i];
    size_t h = static_cast<size_t>(mix64(f.name ^ (f.size * 0x9e3779b97f4a7c15ull))) & (cap - 1);
    for (;; h = (h + 1) & (cap - 1)) {
      Slot& s = table[h];
      if (s.head == NONE) {
        s = {i, i};
        f.count = 1;
        break;
      }
      Keyed& head = files[s.head];
      if (head.name == f.name && head.size == f.size) {
        files[s.tail].next = i;
        s.tail = i;
        ++head.count;
        break;
      }
    }
  }

  // 3. Pair map: each matching file pair credits its parents, and upward while the folders are named alike.
  std::unordered_map<uint64_t, uint64_t> pairs;
  std::vector<uint64_t> pair_order;
  std::vector<uint32_t> ids;
  for (uint32_t first = 0; first < files.size(); ++first) {
    if (files[first].count < 2 || files[first].count > params.max_files_per_key) continue;
    ids.clear();
    for (uint32_t i = first; i != NONE; i = files[i].next) ids.push_back(files[i].id);
    const uint64_t size = files[first].size;
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t j = i + 1; j < ids.size(); ++j) {
        uint32_t x = ids[i], y = ids[j];
        for (;;) {
          x = t.nodes[x].parent;
          y = t.nodes[y].parent;
          if (x == NO_NODE || y == NO_NODE || x == y) break;
          auto [it, fresh] = pairs.try_emplace(pair_key(x, y), 0);
          if (fresh) pair_order.push_back(it->first);
          it->second += size;
          if (x == start || y == start) break;
          if (!ascii_iequal(node_name_bytes(t, x), node_name_bytes(t, y))) break;
        }
      }
  }

  // 4. Filter.
  for (uint64_t k : pair_order) {
    const uint64_t shared = pairs[k];
    const auto a = static_cast<uint32_t>(k >> 32), b = static_cast<uint32_t>(k & 0xFFFFFFFFu);
    if (shared < params.min_shared_bytes) continue;
    PairScore s = pair_score(shared, counted[a], counted[b]);
    if (s.similarity < params.min_similarity) continue;
    if (a == b || is_ancestor(t, a, b) || is_ancestor(t, b, a)) continue;
    out.push_back({shared, s.union_bytes, s.similarity, counted[a], counted[b], a, b, false});
  }
  drop_nested_pairs(t, out);
  sort_by_shared(out);
  if (out.size() > params.max_pairs) out.resize(params.max_pairs);
  return out;
}

void drop_nested_pairs(const Tree& t, std::vector<SimFolderCandidate>& pairs) {
  std::set<uint64_t> all;
  for (const auto& p : pairs) all.insert(pair_key(p.a, p.b));
  std::erase_if(pairs, [&](const SimFolderCandidate& p) {
    const auto up_a = ancestors(t, p.a), up_b = ancestors(t, p.b);
    for (uint32_t x : up_a)
      for (uint32_t y : up_b)
        if (x != y && all.count(pair_key(x, y))) return true;
    return false;
  });
}

FolderFileMap folder_file_map(const Tree& t, uint32_t folder, const std::vector<uint8_t>& class_map) {
  FolderFileMap map;
  if (folder >= t.size()) return map;
  std::vector<std::pair<uint32_t, std::string>> stack{{folder, std::string()}};
  while (!stack.empty()) {
    auto [id, prefix] = std::move(stack.back());
    stack.pop_back();
    for_children(t, id, [&](uint32_t c) {
      const Node& n = t.nodes[c];
      if (n.removed() || class_of(class_map, c) != 0 || (n.flags & FLAG_REPARSE)) return;
      const std::string lower = to_lower(node_name(t, c));
      std::string rel = prefix.empty() ? lower : prefix + "/" + lower;
      if (n.is_dir()) {
        stack.emplace_back(c, std::move(rel));
      } else {
        map.insert_or_assign(std::move(rel), FolderFileEntry{c, n.size});
      }
    });
  }
  return map;
}

std::vector<MatchedFile> matched_files(const Tree& t, uint32_t a, uint32_t b,
                                       const std::vector<uint8_t>& class_map) {
  std::vector<MatchedFile> out;
  const FolderFileMap ma = folder_file_map(t, a, class_map), mb = folder_file_map(t, b, class_map);
  for (const auto& [rel, fa] : ma) {
    auto it = mb.find(rel);
    if (it == mb.end() || it->second.size != fa.size) continue;
    const FolderFileEntry& fb = it->second;
    out.push_back({node_nt_path(t, fa.id), node_nt_path(t, fb.id), fa.size, fa.id, fb.id,
                   t.nodes[fa.id].mtime, t.nodes[fb.id].mtime});
  }
  return out;
}

std::vector<SimFolderCandidate> verify_pairs(const std::vector<SimFolderWork>& work, double min_similarity,
                                             LockedHashCache& cache, SimProgress& progress) {
  uint64_t total = 0;
  for (const auto& w : work)
    for (const auto& f : w.files) total += f.size;
  progress.total.store(total);
  progress.stage.store(2);
  std::vector<std::optional<SimFolderCandidate>> kept(work.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, work.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const SimFolderWork& w = work[i];
      uint64_t shared = 0;
      for (const MatchedFile& f : w.files) {
        if (progress.cancelled.load(std::memory_order_relaxed)) continue;
        DupesProgress local;
        auto ha = cached_partial_hash(f.a_path, f.size, f.a_mtime, cache, local);
        if (ha) {
          auto hb = cached_partial_hash(f.b_path, f.size, f.b_mtime, cache, local);
          if (hb && *ha == *hb) shared += f.size;
        }
        // Straight into the job's counters: a copy taken from another worker could move backwards.
        progress.done.fetch_add(f.size, std::memory_order_relaxed);
        progress.read_bytes.fetch_add(local.read_bytes.load(), std::memory_order_relaxed);
        progress.cache_hits.fetch_add(local.cache_hits.load(), std::memory_order_relaxed);
      }
      PairScore s = pair_score(shared, w.candidate.a_bytes, w.candidate.b_bytes);
      if (s.similarity >= min_similarity)
        kept[i] = SimFolderCandidate{
            shared,        s.union_bytes, s.similarity, w.candidate.a_bytes, w.candidate.b_bytes,
            w.candidate.a, w.candidate.b, true};
    }
  });
  progress.stage.store(3);
  std::vector<SimFolderCandidate> out;
  for (auto& k : kept)
    if (k) out.push_back(*k);
  sort_by_shared(out);
  return out;
}

std::vector<SimFolderPair> pair_records(const Tree& t, const std::vector<SimFolderCandidate>& pairs) {
  std::vector<SimFolderPair> out;
  for (const auto& p : pairs) {
    // The tree may have changed while the files were read: a folder deleted since is no pair.
    if (!t.has(p.a) || !t.has(p.b) || node_gone(t, p.a) || node_gone(t, p.b)) continue;
    out.push_back(
        {node_path(t, p.a), node_path(t, p.b), p.similarity, p.shared, p.a_bytes, p.b_bytes, p.a, p.b});
  }
  return out;
}

std::vector<SimFolderPair> sim_folders_finish(const Tree& tree, std::vector<SimFolderCandidate> verified,
                                              size_t limit) {
  drop_nested_pairs(tree, verified);
  if (verified.size() > limit) verified.resize(limit);
  return pair_records(tree, verified);
}

SimFoldersSnapshot sim_folders_snapshot(SimJob<SimFolderPair>& job) {
  SimFoldersSnapshot s;
  {
    std::lock_guard e(job.elapsed_lock);
    s.elapsed_ms = job.elapsed_ms;
    std::lock_guard r(job.result_lock);
    s.result = job.result;
  }
  s.running = job.running.load();
  sim_progress_into(*job.progress, s);
  return s;
}

std::string sim_folders_status_json(const SimFoldersSnapshot& s) {
  JsonObjectWriter w;
  sim_status_head_json(w, s);
  w.key("result");
  if (!s.result) {
    w.out += "null";
  } else {
    w.out += '[';
    for (size_t i = 0; i < s.result->size(); ++i) {
      const SimFolderPair& p = (*s.result)[i];
      if (i) w.out += ',';
      JsonObjectWriter o;
      json_entry_u64(o, "a", p.a);
      json_entry_u64(o, "b", p.b);
      o.key("aPath");
      json_write_string(o.out, p.a_path);
      o.key("bPath");
      json_write_string(o.out, p.b_path);
      json_entry_f64(o, "similarity", p.similarity);
      json_entry_u64(o, "shared", p.shared);
      json_entry_u64(o, "aBytes", p.a_bytes);
      json_entry_u64(o, "bBytes", p.b_bytes);
      w.out += std::move(o).finish();
    }
    w.out += ']';
  }
  return std::move(w).finish();
}

std::string sim_folders_line_text(size_t candidates, size_t pairs, uint64_t read_bytes, uint64_t cache_hits,
                                  double ms) {
  return fmt::format("{} candidates -> {} pairs, read {:.2f} GB, {} cache hits, {:.0f} ms", candidates, pairs,
                     static_cast<double>(read_bytes) / 1073741824.0, cache_hits, ms);
}

bool same_partial_hash(const MatchedFile& f, LockedHashCache& cache, DupesProgress& progress) {
  auto ha = cached_partial_hash(f.a_path, f.size, f.a_mtime, cache, progress);
  if (!ha) return false;
  auto hb = cached_partial_hash(f.b_path, f.size, f.b_mtime, cache, progress);
  return hb && *ha == *hb;
}

FolderCompare folder_compare_groups(const FolderFileMap& a, const FolderFileMap& b,
                                    const DifferingSet& differing) {
  FolderCompare c;
  auto add = [](CompareGroup& g, const std::string& rel, uint64_t size) {
    ++g.count;
    g.bytes += size;
    g.top.emplace_back(rel, size);
  };
  for (const auto& [rel, fa] : a) {
    auto it = b.find(rel);
    if (it == b.end()) {
      add(c.only_a, rel, fa.size);
    } else if (it->second.size == fa.size && !differing.count({fa.id, it->second.id})) {
      add(c.same, rel, fa.size);
    } else {
      add(c.differ, rel, std::max(fa.size, it->second.size));
    }
  }
  for (const auto& [rel, fb] : b)
    if (!a.count(rel)) add(c.only_b, rel, fb.size);
  for (CompareGroup* g : {&c.only_a, &c.only_b, &c.differ, &c.same}) {
    auto size_of = [](const std::pair<std::string, uint64_t>& e) { return e.second; };
    if (g->top.size() <= 20) {
      groups_sort_small(g->top, 1, size_of);
    } else {
      std::stable_sort(g->top.begin(), g->top.end(),
                       [&](const auto& x, const auto& y) { return size_of(x) > size_of(y); });
    }
    if (g->top.size() > 50) g->top.resize(50);
  }
  return c;
}

std::string folder_compare_json(const FolderCompare& c) {
  std::string out = "{";
  const std::pair<const char*, const CompareGroup*> parts[] = {
      {"onlyA", &c.only_a}, {"onlyB", &c.only_b}, {"differ", &c.differ}, {"same", &c.same}};
  for (size_t i = 0; i < 4; ++i) {
    if (i) out += ',';
    json_write_string(out, parts[i].first);
    out += ':';
    write_group(out, *parts[i].second);
  }
  out += '}';
  return out;
}

}  // namespace kv
