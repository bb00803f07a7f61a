/*
 * Finds sets of byte-identical files below one tree node. dupes_size_groups walks the tree and
 * keeps only sizes shared by two or more files. dupes_find then hashes each size group on the
 * worker pool in two stages: a partial hash (the size plus both ends, or the whole of a small
 * file), then a whole-content hash for large files still matching. Each set of equal hashes
 * becomes a DupeGroup. Hashes are read from the HashCache during the parallel stages, and every
 * hash obtained is written back only after both stages finish.
 */
#include "core/dupes/dupes.h"

#include <blake3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/base/text.h"
#include "platform/fileread.h"

namespace kv {

namespace {

// A candidate after stage 1, with its partial hash. dev and ino identify the file on disk, so two
// hard links of one file can be told apart from two real copies.
struct HashedFile {
  DupeFile file;
  Hash32 hash{};
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct Hash32Hasher {
  // Buckets on the first sizeof(size_t) bytes of the hash, which is enough spread for BLAKE3
  // output.
  size_t operator()(const Hash32& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

std::string extension_of(std::string_view lower_name) {
  // Takes what follows the last dot: "archive.tar.gz" gives "gz", "readme" gives "" and ".bashrc"
  // gives "bashrc".
  size_t dot = lower_name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(lower_name.substr(dot + 1));
}

// Iterative depth-first walk that files each candidate under its size. Children of a node are
// contiguous ids starting at first_child. A removed folder is skipped together with everything
// below it.
void dupes_walk(const Tree& t, uint32_t start, uint64_t floor, const std::vector<std::string>& exts,
                std::map<uint64_t, std::vector<uint32_t>>& by_size) {
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[id];
    if (n.removed()) continue;
    if (n.is_dir()) {
      for (uint32_t i = 0; i < n.child_count && n.first_child != NO_NODE; ++i)
        stack.push_back(n.first_child + i);
      continue;
    }
    // Reparse points are skipped, as are files below the floor.
    if (n.size < floor || (n.flags & FLAG_REPARSE)) continue;
    if (!exts.empty()) {
      const std::string ext = extension_of(to_lower(node_name(t, id)));
      if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
    }
    by_size[n.size].push_back(id);
  }
}

// The same file as the scan saw it: a changed or grown file would be judged on other content.
bool unchanged(const OpenFileInfo& info, uint64_t size, uint32_t mtime) {
  return info.size == size && info.mtime == mtime;
}

std::optional<HashedFile> dupes_partial_entry(const DupeFile& f, const HashCache& cache, DupesProgress& p) {
  if (p.cancel.load(std::memory_order_relaxed)) return std::nullopt;
  // Progress credit is min(size, DUPES_SMALL) whatever the outcome, so done_bytes can reach the
  // total set in stage 1. A 10 MiB file counts 131072, the two 64 KiB windows it would read.
  const uint64_t work = std::min(f.size, DUPES_SMALL);
  // Even on a cache hit the file is opened. This yields dev and ino for hard-link detection and
  // confirms that its size and mtime still match the scan.
  if (auto hit = hash_cache_lookup(cache, f.path, f.size, f.mtime, HASH_PARTIAL)) {
    p.cache_hits.fetch_add(1, std::memory_order_relaxed);
    auto opened = open_regular_file(f.path);
    p.done_bytes.fetch_add(work, std::memory_order_relaxed);
    if (!opened || !unchanged(opened->info, f.size, f.mtime)) return std::nullopt;
    return HashedFile{f, *hit, opened->info.dev, opened->info.ino};
  }
  auto h = dupes_partial_hash(f.path, f.size, f.mtime, p);
  p.done_bytes.fetch_add(work, std::memory_order_relaxed);
  if (!h) return std::nullopt;
  return HashedFile{f, h->hash, h->dev, h->ino};
}

std::optional<Hash32> dupes_full_entry(const DupeFile& f, const HashCache& cache, DupesProgress& p) {
  // All files in one stage-1 group share a size, so either every file gets this all-zero
  // placeholder or none does. A small file was already hashed whole in stage 1.
  if (f.size <= DUPES_SMALL) return Hash32{};
  if (auto hit = hash_cache_lookup(cache, f.path, f.size, f.mtime, HASH_CONTENT)) {
    p.cache_hits.fetch_add(1, std::memory_order_relaxed);
    // A cached hit is credited with the full size, as if the file had been read.
    p.done_bytes.fetch_add(f.size, std::memory_order_relaxed);
    return hit;
  }
  return dupes_full_hash(f.path, f.size, p);
}

// Groups of two or more equal hashes, each in list order, groups by first appearance.
template <class T, class HashOf>
std::vector<std::vector<T>> dupes_group_by_hash(std::vector<T>& items, HashOf hash_of) {
  std::unordered_map<Hash32, size_t, Hash32Hasher> slot;
  std::vector<std::vector<T>> groups;
  for (T& item : items) {
    // try_emplace keeps the first slot for a hash, so groups appear in the order their first
    // member was seen. Items are moved out, which leaves the source vector holding moved-from
    // values.
    auto [it, fresh] = slot.try_emplace(hash_of(item), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(std::move(item));
  }
  // Singletons are not duplicates. For hashes A,B,A,C the result is one group [A,A].
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

template <class In, class Out, class Fn>
void for_each_group(const std::vector<In>& groups, std::vector<Out>& slots, Fn fn) {
  // Sized before the parallel loop, so each task writes only slots[g] and needs no lock. A grain
  // of 1 lets every group become its own task.
  slots.resize(groups.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, groups.size(), 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t g = r.begin(); g != r.end(); ++g) fn(groups[g], slots[g]);
                    });
}

}  // namespace

std::vector<SizeGroup> dupes_size_groups(const Tree& tree, uint32_t start, uint64_t min_size,
                                         const std::vector<std::string>& exts) {
  std::vector<SizeGroup> out;
  // An out-of-range start yields no groups rather than an invalid index.
  if (start >= tree.size()) return out;
  std::map<uint64_t, std::vector<uint32_t>> by_size;
  // The floor is at least 1, so empty files, which would all match one another, are never
  // candidates.
  dupes_walk(tree, start, std::max<uint64_t>(min_size, 1), exts, by_size);
  // Reverse iteration over the ordered map puts the largest size first. Sizes held by a single
  // file are dropped.
  for (auto it = by_size.rbegin(); it != by_size.rend(); ++it) {
    if (it->second.size() < 2) continue;
    SizeGroup group;
    group.reserve(it->second.size());
    for (uint32_t id : it->second)
      group.push_back({node_nt_path(tree, id), it->first, id, tree.nodes[id].mtime});
    out.push_back(std::move(group));
  }
  return out;
}

std::optional<PartialHash> dupes_partial_hash(const std::string& path, uint64_t size, uint32_t mtime,
                                              DupesProgress& progress) {
  auto opened = open_regular_file(path);
  if (!opened || !unchanged(opened->info, size, mtime)) return std::nullopt;
  const int fd = opened->file.fd();
  std::vector<uint8_t> buf(DUPES_WINDOW);
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t le[8];
  // The recorded size, as 8 little-endian bytes, goes into the hash first. Files of different
  // sizes therefore get different inputs even if their windows match.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size >> (8 * i));
  blake3_hasher_update(&h, le, sizeof le);

  uint64_t read_total = 0;
  auto window = [&](uint64_t offset, uint64_t want) {
    // A short read makes the window fail, but its bytes still count toward read_total.
    ptrdiff_t n = pread_fill(fd, buf.data(), want, offset);
    if (n < 0) return false;
    blake3_hasher_update(&h, buf.data(), static_cast<size_t>(n));
    read_total += static_cast<uint64_t>(n);
    return static_cast<uint64_t>(n) == want;
  };
  bool ok;
  if (size > DUPES_SMALL) {
    // Since size > DUPES_SMALL = 2 × DUPES_WINDOW, the two windows never overlap. For size 200000
    // they start at 0 and 134464.
    ok = window(0, DUPES_WINDOW) && window(size - DUPES_WINDOW, DUPES_WINDOW);
  } else {
    // The whole file: every byte must still be there, or this is not the file the scan saw.
    ok = window(0, std::min(size, DUPES_WINDOW)) &&
         (size <= DUPES_WINDOW || window(DUPES_WINDOW, size - DUPES_WINDOW));
  }
  // Reported on failure as well, because the bytes were actually read.
  progress.read_bytes.fetch_add(read_total, std::memory_order_relaxed);
  if (!ok) return std::nullopt;
  PartialHash out;
  blake3_hasher_finalize(&h, out.hash.data(), out.hash.size());
  out.dev = opened->info.dev;
  out.ino = opened->info.ino;
  return out;
}

std::optional<Hash32> dupes_full_hash(const std::string& path, uint64_t size, DupesProgress& progress) {
  auto opened = open_regular_file(path);
  // Only the size is checked here; mtime is not compared.
  if (!opened || opened->info.size != size) return std::nullopt;
  // Reads in 1 MiB chunks and checks cancel before each chunk.
  std::vector<uint8_t> buf(1 << 20);
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint64_t total = 0;
  for (;;) {
    if (progress.cancel.load(std::memory_order_relaxed)) return std::nullopt;
    ptrdiff_t n = read_fill(opened->file.fd(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    progress.read_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    progress.done_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    // A chunk shorter than the buffer is taken as end of file.
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  // Grown or cut since the scan: the bytes hashed are not the file that was grouped.
  if (total != size) return std::nullopt;
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::optional<Hash32> cached_partial_hash(const std::string& path, uint64_t size, uint32_t mtime,
                                          LockedHashCache& cache, DupesProgress& progress) {
  {
    std::lock_guard hold(cache.lock);
    if (auto hit = hash_cache_lookup(cache.cache, path, size, mtime, HASH_PARTIAL)) {
      progress.cache_hits.fetch_add(1, std::memory_order_relaxed);
      return hit;
    }
  }
  auto h = dupes_partial_hash(path, size, mtime, progress);
  if (!h) return std::nullopt;
  std::lock_guard hold(cache.lock);
  hash_cache_put(cache.cache, path, size, mtime, HASH_PARTIAL, h->hash);
  return h->hash;
}

std::optional<Hash32> cached_full_hash(const std::string& path, uint64_t size, uint32_t mtime,
                                       LockedHashCache& cache, DupesProgress& progress) {
  // Small files get the all-zero placeholder without touching the cache or the progress counters.
  if (size <= DUPES_SMALL) return Hash32{};
  {
    std::lock_guard hold(cache.lock);
    if (auto hit = hash_cache_lookup(cache.cache, path, size, mtime, HASH_CONTENT)) {
      progress.cache_hits.fetch_add(1, std::memory_order_relaxed);
      progress.done_bytes.fetch_add(size, std::memory_order_relaxed);
      return hit;
    }
  }
  auto h = dupes_full_hash(path, size, progress);
  if (!h) return std::nullopt;
  std::lock_guard hold(cache.lock);
  hash_cache_put(cache.cache, path, size, mtime, HASH_CONTENT, *h);
  return h;
}

void group_sort_wasted(std::vector<DupeGroup>& groups) {
  // Stable, so groups with equal waste keep their discovery order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DupeGroup& a, const DupeGroup& b) { return a.wasted > b.wasted; });
}

std::vector<DupeGroup> dupes_find(std::vector<SizeGroup> groups, HashCache& cache, DupesProgress& progress) {
  std::vector<HashKey> pending_keys;
  std::vector<Hash32> pending_hashes;
  // Collects cacheable results for one batch store at the end. Workers only read the cache,
  // through the lookups, while the parallel stages run.
  auto add_pending = [&](const DupeFile& f, uint8_t kind, const Hash32& h) {
    if (!hash_cache_can_key(f.path)) return;
    pending_keys.push_back(HashKey{f.path, f.size, f.mtime, kind});
    pending_hashes.push_back(h);
  };

  // Stage 1: partial hashes, one size group per worker.
  progress.stage.store(1);
  uint64_t total = 0;
  // The stage-1 total matches the credit given per file in dupes_partial_entry.
  for (const SizeGroup& g : groups)
    for (const DupeFile& f : g) total += std::min(f.size, DUPES_SMALL);
  progress.total_bytes.store(total);
  std::vector<std::vector<std::optional<HashedFile>>> partial;
  for_each_group(groups, partial, [&](const SizeGroup& g, std::vector<std::optional<HashedFile>>& out) {
    out.reserve(g.size());
    for (const DupeFile& f : g) out.push_back(dupes_partial_entry(f, cache, progress));
  });

  std::vector<std::vector<HashedFile>> stage1;
  for (auto& slot : partial) {
    std::vector<HashedFile> kept;
    for (auto& h : slot) {
      if (!h) continue;
      add_pending(h->file, HASH_PARTIAL, h->hash);
      // A file sharing dev and ino with one already kept is a hard link to it and is dropped. Its
      // hash has still been queued for the cache.
      const bool linked = std::any_of(
          kept.begin(), kept.end(), [&](const HashedFile& k) { return k.dev == h->dev && k.ino == h->ino; });
      if (!linked) kept.push_back(std::move(*h));
    }
    for (auto& g : dupes_group_by_hash(kept, [](const HashedFile& f) { return f.hash; }))
      stage1.push_back(std::move(g));
  }
  partial.clear();

  // Stage 2: whole contents of the larger files.
  progress.stage.store(2);
  // Stage 2 raises the total by the full size of every large file that survived, since each is
  // read end to end.
  uint64_t more = 0;
  for (const auto& g : stage1)
    for (const HashedFile& f : g)
      if (f.file.size > DUPES_SMALL) more += f.file.size;
  progress.total_bytes.fetch_add(more);
  std::vector<std::vector<std::optional<Hash32>>> full;
  for_each_group(stage1, full,
                 [&](const std::vector<HashedFile>& g, std::vector<std::optional<Hash32>>& out) {
                   out.reserve(g.size());
                   for (const HashedFile& f : g) out.push_back(dupes_full_entry(f.file, cache, progress));
                 });

  std::vector<DupeGroup> result;
  for (size_t gi = 0; gi < stage1.size(); ++gi) {
    std::vector<std::pair<const DupeFile*, Hash32>> hashed;
    for (size_t i = 0; i < stage1[gi].size(); ++i) {
      // A file whose full hash failed or was cancelled is left out. Its group may then shrink
      // below two and vanish.
      if (!full[gi][i]) continue;
      const DupeFile& f = stage1[gi][i].file;
      if (f.size > DUPES_SMALL) add_pending(f, HASH_CONTENT, *full[gi][i]);
      hashed.emplace_back(&f, *full[gi][i]);
    }
    for (auto& g : dupes_group_by_hash(hashed, [](const auto& p) { return p.second; })) {
      DupeGroup out;
      for (const auto& [f, h] : g) out.ids.push_back(f->id);
      out.size = g.front().first->size;
      // Only the extra copies count as waste: three copies of 5 MB waste 10 MB.
      out.wasted = out.size * (out.ids.size() - 1);
      result.push_back(std::move(out));
    }
  }

  // Runs on the calling thread after both parallel stages, so nothing else touches the cache.
  for (size_t i = 0; i < pending_keys.size(); ++i)
    hash_cache_put(cache, std::move(pending_keys[i]), pending_hashes[i]);
  group_sort_wasted(result);
  // Stage 3 is set only after the result is sorted.
  progress.stage.store(3);
  return result;
}

}  // namespace kv
