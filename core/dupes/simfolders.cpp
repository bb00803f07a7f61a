/*
 * Finds pairs of folders that hold many files of the same name and size, confirms them by partial
 * file hashes, and reports and compares them. simfolders_pairs does one tree walk that totals each
 * folder's counted bytes and lists candidate files. It groups those files by a name-and-size key
 * and credits each pair of parent folders of a key's files, climbing while the folder names match.
 * It then scores each pair by shared over union bytes and filters the list. verify_pairs hashes
 * the files that matched_files pairs up through folder_file_map. sim_folders_finish turns the
 * survivors into path records, and folder_compare_groups sorts two folders' files into four
 * groups.
 */
#include "core/dupes/simfolders.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/dupes/dupespage.h"

namespace kv {

namespace {

uint8_t class_of(const std::vector<uint8_t>& map, uint32_t id) {
  // Ids past the end of the map count as class 0, so such files take part.
  return id < map.size() ? map[id] : 0;
}

bool is_ancestor(const Tree& t, uint32_t anc, uint32_t node) {
  // Parents are followed up to NO_NODE or an id outside the tree; a node is not its own ancestor.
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
  // Order-free: (7, 3) and (3, 7) both give 3 << 32 | 7, with the smaller id in the top half,
  // which step 4 reads back as a.
  return (uint64_t{std::min(x, y)} << 32) | std::max(x, y);
}

uint64_t mix64(uint64_t v) {
  // Each xor-shift and each multiplication by an odd constant is invertible on 64 bits, so
  // distinct inputs give distinct outputs.
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ull;
  return v ^ (v >> 33);
}

// A - Z to a - z in each byte of a word; bytes with the top bit set (UTF-8) stay as they are.
uint64_t ascii_fold_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  // For a byte b below 0x80, b + 0x3F reaches the top bit only from 'A' on, and b + 0x25 only past
  // 'Z'; neither sum carries into the next byte. The remaining top bit, shifted down two places,
  // is 0x20, turning 'A' (0x41) into 'a' (0x61). ~w keeps bytes whose own top bit is set out.
  const uint64_t low7 = w & ~high;
  const uint64_t from_a = low7 + (0x80 - 'A') * ones, past_z = low7 + (0x80 - 'Z' - 1) * ones;
  const uint64_t upper = from_a & ~past_z & ~w & high;
  return w | (upper >> 2);
}

// The ASCII-folded bytes eight at a time, each word mixed in, then a finaliser for a well-mixed value.
uint64_t name_hash(std::string_view bytes) {
  // The length seeds the hash, and the last partial word is packed with its first byte lowest.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ ascii_fold_word(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  if (i < bytes.size()) {
    uint64_t w = 0;
    for (size_t k = i; k < bytes.size(); ++k) w |= uint64_t{static_cast<uint8_t>(bytes[k])} << (8 * (k - i));
    h = (h ^ ascii_fold_word(w)) * 0xff51afd7ed558ccdull;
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
  // Union is a + b - shared, at least 1 so the ratio never divides by zero. Folders of 100 and 80
  // bytes sharing 60 give a union of 120 and a similarity of 0.5.
  const uint64_t sum = a_bytes + b_bytes;
  const uint64_t u = std::max<uint64_t>(sum > shared ? sum - shared : 0, 1);
  return {u, static_cast<double>(shared) / static_cast<double>(u)};
}

std::vector<SimFolderCandidate> simfolders_pairs(const Tree& t, uint32_t start,
                                                 const std::vector<uint8_t>& class_map,
                                                 const SimFoldersParams& params) {
  std::vector<SimFolderCandidate> out;
  if (start >= t.size()) return out;
  // 1. One walk: counted bytes (what lies outside links) go up the tree as each folder is left, and the
  // files that can match are listed in visiting order.
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  std::vector<uint64_t> counted(t.size(), 0);
  std::vector<uint32_t> listed;
  listed.reserve(t.size());  // address space only until used
  struct Entry {
    uint32_t id;
    uint8_t state;  // 0: below a link; 1: counted; 2: the folder is being left
  };
  std::vector<Entry> stack{{start, 1}};
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[e.id];
    if (e.state == 2) {
      if (e.id != start && n.parent != NO_NODE) counted[n.parent] += counted[e.id];
      continue;
    }
    if (n.removed()) continue;
    if (n.is_dir()) {
      // The leave entry is pushed before the children, so with the stack's last-in order it is
      // popped after all of them and passes the folder's full total to its parent. Below a reparse
      // folder the state drops to 0: those files are still listed but add to no total.
      if (e.state) stack.push_back({e.id, 2});
      const uint8_t state = e.state && !(n.flags & FLAG_REPARSE);
      for_children(t, e.id, [&](uint32_t c) { stack.push_back({c, state}); });
      continue;
    }
    if (class_of(class_map, e.id) != 0) continue;
    // Small files still add to the totals but cannot make a match; files of a nonzero class do
    // neither.
    if (e.state && e.id != start && n.parent != NO_NODE) counted[n.parent] += n.size;
    if (n.size >= params.min_file_size) listed.push_back(e.id);
  }

  // 2. Key map. One table of every key would be far larger than the caches, so the files are spread
  // by the top bits of their key into partitions (visiting order kept), each with a table of its own
  // that stays in cache; files of one key are chained in visiting order. Keys, spreading and tables
  // run in parallel blocks. A key (name hash, size) is kept as (mixed, size): the same key, since the
  // mixer is a bijection.
  struct Spread {
    uint64_t mixed;
    uint64_t size;
    uint32_t file;
  };
  const size_t nfiles = listed.size();
  // bits is the least count for which 2^bits * 8192 covers nfiles, up to 12: 100,000 files give 4,
  // so 16 partitions.
  int bits = 0;  // partitions of about 8,192 files, at most 4,096 of them
  while (bits < 12 && (size_t{1} << bits) * 8192 < nfiles) ++bits;
  const size_t parts = size_t{1} << bits;
  // With no partition bits a shift by 64 would be undefined, so every file goes to partition 0.
  auto part_of = [bits](uint64_t m) { return bits == 0 ? size_t{0} : static_cast<size_t>(m >> (64 - bits)); };
  constexpr size_t BLOCK = 16384;
  const size_t blocks = (nfiles + BLOCK - 1) / BLOCK;
  // Per listed file: its folder, the next file of its key in visiting order (or NONE), and on a key's
  // first file the number of files of the key (0 on the others). Apart, so the scattered writes of the
  // tables land in small arrays.
  auto parent = std::make_unique_for_overwrite<uint32_t[]>(nfiles);
  auto next = std::make_unique_for_overwrite<uint32_t[]>(nfiles);
  auto count = std::make_unique_for_overwrite<uint32_t[]>(nfiles);
  auto mixed = std::make_unique_for_overwrite<uint64_t[]>(nfiles);
  auto spread = std::make_unique_for_overwrite<Spread[]>(nfiles);
  std::vector<uint32_t> at(blocks * parts, 0);  // per block and partition: its count, then where it writes
  // From here on a file index is a position in listed, not a node id. Each block writes only its
  // own row of at.
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    for (size_t i = b * BLOCK, end = std::min(nfiles, i + BLOCK); i < end; ++i) {
      const uint32_t id = listed[i];
      const Node& n = t.nodes[id];
      mixed[i] = mix64(name_hash(node_name_bytes(t, id)) ^ (n.size * 0x9e3779b97f4a7c15ull));
      parent[i] = n.parent;
      next[i] = NONE;
      count[i] = 0;
      ++at[b * parts + part_of(mixed[i])];
    }
  });
  std::vector<uint32_t> starts(parts + 1, 0);
  // Partition-major, block-minor prefix sums turn the counts into write offsets, so each
  // partition's files are contiguous and stay in visiting order. Block counts [3, 1] and [2, 4]
  // give partition 0 the offsets 0 and 3, partition 1 the offsets 5 and 6, and starts {0, 5, 10}.
  for (size_t p = 0, sum = 0; p < parts; ++p) {
    starts[p] = static_cast<uint32_t>(sum);
    for (size_t b = 0; b < blocks; ++b) {
      const uint32_t c = at[b * parts + p];
      at[b * parts + p] = static_cast<uint32_t>(sum);
      sum += c;
    }
    starts[p + 1] = static_cast<uint32_t>(sum);
  }
  // Walks the same blocks in the same order, bumping its own offsets, so each block fills exactly
  // the slots the counting pass reserved.
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    for (size_t i = b * BLOCK, end = std::min(nfiles, i + BLOCK); i < end; ++i)
      spread[at[b * parts + part_of(mixed[i])]++] = {mixed[i], t.nodes[listed[i]].size,
                                                     static_cast<uint32_t>(i)};
  });
  // Partitions hold disjoint files, so their writes to next and count never meet.
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    struct Slot {
      uint64_t mixed = 0, size = 0;
      uint32_t head = NONE, tail = NONE, count = 0;
    };
    const uint32_t lo = starts[p], hi = starts[p + 1];
    // The capacity is a power of two at least twice the partition's file count, so the table is at
    // most half full. Probing starts from the low bits of mixed, because the top bits chose the
    // partition and are alike here.
    size_t cap = 16;
    while (cap < size_t{hi - lo} * 2) cap <<= 1;
    std::vector<Slot> table(cap);
    for (uint32_t k = lo; k < hi; ++k) {
      const Spread& f = spread[k];
      for (size_t h = static_cast<size_t>(f.mixed) & (cap - 1);; h = (h + 1) & (cap - 1)) {
        Slot& s = table[h];
        if (s.head == NONE) {
          s = {f.mixed, f.size, f.file, f.file, 1};
          break;
        }
        // A match needs both the mixed value and the size. A new file goes onto the chain's tail,
        // and since k runs in visiting order, so does each chain.
        if (s.mixed == f.mixed && s.size == f.size) {
          next[s.tail] = f.file;
          s.tail = f.file;
          ++s.count;
          break;
        }
      }
    }
    // Only a key's first file gets its count; the others keep 0, so step 3 visits each key once,
    // from its head.
    for (const Slot& s : table)
      if (s.head != NONE) count[s.head] = s.count;
  });

  // 3. Pair map: each matching file pair credits its parents, and upward while the folders are named
  // alike. Pairs keep the order they first appear in; whether a pair's names are alike is asked once.
  struct Pair {
    uint64_t key;
    uint64_t shared;
    bool alike;
  };
  std::vector<Pair> pairs;
  std::vector<uint32_t> pair_index(1024, NONE);
  // Finds or adds the pair and adds size to its shared bytes. alike is set once, when the pair
  // first appears, by ascii_iequal of the two folders' names. The open-addressed index doubles,
  // rehashing every pair, once it is more than half full.
  auto credit = [&](uint32_t x, uint32_t y, uint64_t size) -> const Pair& {
    const uint64_t key = pair_key(x, y);
    size_t mask = pair_index.size() - 1;
    size_t h = mix64(key) & mask;
    for (;; h = (h + 1) & mask) {
      const uint32_t slot = pair_index[h];
      if (slot == NONE) break;
      if (pairs[slot].key == key) {
        pairs[slot].shared += size;
        return pairs[slot];
      }
    }
    pair_index[h] = static_cast<uint32_t>(pairs.size());
    pairs.push_back({key, size, ascii_iequal(node_name_bytes(t, x), node_name_bytes(t, y))});
    if (pairs.size() * 2 > pair_index.size()) {
      std::vector<uint32_t> grown(pair_index.size() * 2, NONE);
      mask = grown.size() - 1;
      for (uint32_t k = 0; k < pairs.size(); ++k) {
        size_t g = mix64(pairs[k].key) & mask;
        while (grown[g] != NONE) g = (g + 1) & mask;
        grown[g] = k;
      }
      pair_index = std::move(grown);
    }
    return pairs.back();
  };
  constexpr uint32_t AHEAD = 16;
  std::vector<uint32_t> ids;
  for (uint32_t first = 0; first < nfiles; ++first) {
    // The chain's next file lies anywhere: fetch it well ahead.
    if (first + AHEAD < nfiles && count[first + AHEAD] >= 2) __builtin_prefetch(&parent[next[first + AHEAD]]);
    // A key with more files than max_files_per_key is skipped, since its pairs grow with the
    // square of its files.
    if (count[first] < 2 || count[first] > params.max_files_per_key) continue;
    ids.clear();
    for (uint32_t i = first; i != NONE; i = next[i]) ids.push_back(i);
    const uint64_t size = t.nodes[listed[first]].size;
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t j = i + 1; j < ids.size(); ++j) {
        // The climb credits the folders, then their parents, while the credited pair is alike and
        // neither is the start. For /x/photos/a.jpg and /y/photos/a.jpg it credits (x/photos,
        // y/photos), then (x, y); x and y differ in name, so it stops after crediting them. Files
        // of one folder credit nothing.
        uint32_t x = parent[ids[i]], y = parent[ids[j]];
        for (;;) {
          if (x == NO_NODE || y == NO_NODE || x == y) break;
          if (!credit(x, y, size).alike || x == start || y == start) break;
          x = t.nodes[x].parent;
          y = t.nodes[y].parent;
        }
      }
  }

  // 4. Filter.
  for (const auto& [k, shared, alike] : pairs) {
    const auto a = static_cast<uint32_t>(k >> 32), b = static_cast<uint32_t>(k & 0xFFFFFFFFu);
    // Similarity uses step 1's counted bytes, so bytes below links do not swell the union.
    if (shared < params.min_shared_bytes) continue;
    PairScore s = pair_score(shared, counted[a], counted[b]);
    if (s.similarity < params.min_similarity) continue;
    if (a == b || is_ancestor(t, a, b) || is_ancestor(t, b, a)) continue;
    // The last field is false here; verify_pairs sets it true.
    out.push_back({shared, s.union_bytes, s.similarity, counted[a], counted[b], a, b, false});
  }
  // Nested pairs are dropped before the cap, so max_pairs counts only the pairs that survive.
  drop_nested_pairs(t, out);
  sort_by_shared(out);
  if (out.size() > params.max_pairs) out.resize(params.max_pairs);
  return out;
}

void drop_nested_pairs(const Tree& t, std::vector<SimFolderCandidate>& pairs) {
  std::set<uint64_t> all;
  // A pair goes when some ancestor of a and a different ancestor of b form a listed pair, so
  // (x/photos, y/photos) goes when (x, y) is listed. The set is filled before any removal, so it
  // still holds pairs that are dropped in turn.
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
  // Depth-first, building relative paths from lower-cased names joined by '/'. Removed children,
  // classed files and reparse folders are left out, so links are not followed.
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
        // Two files whose paths lower-case alike share one key; the one visited later replaces the
        // other.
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
    // A match is the same lower-cased relative path and the same size; no contents are read here.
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
  // The total is every matched file's size; only files read before cancellation add to done.
  progress.total.store(total);
  progress.stage.store(2);
  std::vector<std::optional<SimFolderCandidate>> kept(work.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, work.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const SimFolderWork& w = work[i];
      uint64_t shared = 0;
      for (const MatchedFile& f : w.files) {
        // After cancellation the remaining files are neither read nor counted as done.
        if (progress.cancelled.load(std::memory_order_relaxed)) continue;
        DupesProgress local;
        // The second file is hashed only when the first was, and a matching file adds its size
        // once.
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
      // The score uses the candidate's step-1 totals. Results land at index i, so their order
      // before the stable sort follows work.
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
  // Nested pairs are dropped again among the verified ones. The cut to limit comes before gone
  // folders are skipped, so fewer than limit records can come back.
  drop_nested_pairs(tree, verified);
  if (verified.size() > limit) verified.resize(limit);
  return pair_records(tree, verified);
}

SimFoldersSnapshot sim_folders_snapshot(SimJob<SimFolderPair>& job) {
  // The status head is taken before result_lock; the result is copied under it.
  SimFoldersSnapshot s{sim_status_head(job), {}};
  std::lock_guard hold(job.result_lock);
  s.result = job.result;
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
  // Bytes are divided by 2^30 for the GB figure: 1,610,612,736 bytes show as 1.50.
  return fmt::format("{} candidates -> {} pairs, read {:.2f} GB, {} cache hits, {:.0f} ms", candidates, pairs,
                     static_cast<double>(read_bytes) / 1073741824.0, cache_hits, ms);
}

bool same_partial_hash(const MatchedFile& f, LockedHashCache& cache, DupesProgress& progress) {
  // As one file of verify_pairs, but counted into the given progress.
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
    // A path missing from b goes to only_a. The same path and size go to same unless (a id, b id)
    // is in differing; otherwise the file goes to differ, sized by the larger file.
    if (it == b.end()) {
      add(c.only_a, rel, fa.size);
    } else if (it->second.size == fa.size && !differing.count({fa.id, it->second.id})) {
      add(c.same, rel, fa.size);
    } else {
      add(c.differ, rel, std::max(fa.size, it->second.size));
    }
  }
  // Both maps hold lower-cased paths, so paths are matched regardless of letter case.
  for (const auto& [rel, fb] : b)
    if (!a.count(rel)) add(c.only_b, rel, fb.size);
  for (CompareGroup* g : {&c.only_a, &c.only_b, &c.differ, &c.same}) {
    auto size_of = [](const std::pair<std::string, uint64_t>& e) { return e.second; };
    // Lists of up to 20 go through groups_sort_small, longer ones through a stable sort by size,
    // largest first. Each list is then cut to 50, while count and bytes still cover every file.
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
