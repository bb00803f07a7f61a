#include "core/model/build.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/base/text.h"
#include "core/base/wtf8.h"
#include "core/model/categories.h"
#include "core/model/order.h"

namespace kv {
namespace {

// The extension of a file name: the bytes after the last '.', 1..15 ASCII bytes, lower-cased.
// Working on WTF-8 bytes gives the same answer as on UTF-16 units: a non-ASCII unit always turns
// into bytes above 0x7F, and '.' never occurs inside a multi-byte sequence.
ExtId file_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {0, 0};
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 15) return {0, 0};
  char lower[15];
  for (size_t i = 0; i < ext.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ext[i]);
    if (c > 0x7F) return {0, 0};
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  return intern_extension(ExtKey::from(std::string_view(lower, ext.size())));
}

// WTF-8 that came from UTF-16 as display text, one U+FFFD per unpaired surrogate.
std::string utf16_display_text(std::string_view wtf8) {
  std::string out;
  out.reserve(wtf8.size());
  for (size_t i = 0; i < wtf8.size();) {
    unsigned char c = static_cast<unsigned char>(wtf8[i]);
    if (c == 0xED && i + 2 < wtf8.size() && static_cast<unsigned char>(wtf8[i + 1]) >= 0xA0) {
      out += "\xEF\xBF\xBD";
      i += 3;
      continue;
    }
    out += wtf8[i];
    ++i;
  }
  return out;
}

// The entry whose name bytes were just appended to batch.names at `off`.
void push_appended(DirBatch& b, size_t off, uint32_t attributes, uint64_t size, uint64_t alloc,
                   uint32_t mtime, bool in_dev_cache, bool from_utf16) {
  std::string_view name = std::string_view(b.names).substr(off);
  Node n;
  n.name_off = static_cast<uint32_t>(off);
  n.flags = static_cast<uint16_t>(std::min(name.size(), MAX_NAME_LEN));
  b.max_mtime = std::max(b.max_mtime, mtime);
  if (attributes & ATTR_HIDDEN) n.flags |= FLAG_HIDDEN;
  if (attributes & ATTR_SYSTEM) n.flags |= FLAG_SYSTEM;
  bool reparse = attributes & ATTR_REPARSE;
  if (reparse) n.flags |= FLAG_REPARSE;
  n.mtime = mtime;
  uint32_t index = static_cast<uint32_t>(b.nodes.size());
  if (attributes & ATTR_DIR) {
    n.flags |= FLAG_DIR;
    if (!reparse) n.flags |= FLAG_PENDING;
    n.kind = in_dev_cache ? static_cast<uint16_t>(CAT_DEVCACHE << 12) : 0;
    b.dirs += 1;
    if (!reparse) {
      ChildDir c;
      c.node = index;
      c.path_off = static_cast<uint32_t>(b.child_paths.size());
      c.path_len = static_cast<uint32_t>(name.size());
      c.lower_name = to_lower(from_utf16 ? utf16_display_text(name) : lossy_utf8(name));
      b.child_paths.append(name);
      b.child_dirs.push_back(std::move(c));
    }
  } else {
    ExtId ext = file_extension(name);
    uint8_t cat = ext.category;
    if (in_dev_cache)
      cat = CAT_DEVCACHE;
    else if ((attributes & ATTR_SYSTEM) && cat == CAT_OTHER)
      cat = CAT_SYSTEM;
    n.kind = static_cast<uint16_t>((cat << 12) | (ext.id & 0x0FFF));
    n.size = size;
    n.alloc = alloc;
    b.files += 1;
    b.bytes += size;
    b.alloc += alloc;
  }
  b.nodes.push_back(n);
}

}  // namespace

void batch_push_entry(DirBatch& batch, std::string_view name, uint32_t attributes, uint64_t size,
                      uint64_t alloc, uint32_t mtime, bool in_dev_cache) {
  size_t off = batch.names.size();
  batch.names.append(name);
  push_appended(batch, off, attributes, size, alloc, mtime, in_dev_cache, false);
}

void batch_push_entry(DirBatch& batch, std::u16string_view name, uint32_t attributes, uint64_t size,
                      uint64_t alloc, uint32_t mtime, bool in_dev_cache) {
  size_t off = batch.names.size();
  wtf8_push_utf16(batch.names, name);
  push_appended(batch, off, attributes, size, alloc, mtime, in_dev_cache, true);
}

void merge_batch(Tree& t, uint32_t folder, const DirBatch& batch, bool listed) {
  uint32_t base = t.size();
  uint32_t names_base = static_cast<uint32_t>(t.names.size());
  t.names.append(batch.names);
  for (Node n : batch.nodes) {
    n.name_off += names_base;
    n.parent = folder;
    n.first_child = NO_NODE;
    n.child_count = 0;
    t.nodes.push_back(n);
  }
  Node& f = t.nodes[folder];
  f.flags &= ~FLAG_PENDING;
  if (!listed) f.flags |= FLAG_DENIED;
  if (!batch.nodes.empty()) {
    f.first_child = base;
    f.child_count = static_cast<uint32_t>(batch.nodes.size());
  }
  for (uint32_t id = folder; id != NO_NODE; id = t.nodes[id].parent) {
    Node& a = t.nodes[id];
    a.size += batch.bytes;
    a.alloc += batch.alloc;
    a.files += batch.files;
    a.dirs += batch.dirs;
    a.mtime = std::max(a.mtime, batch.max_mtime);
  }
  t.generation += 1;
}

namespace {

// Every folder id (removed ones too), ascending: chunks of the node list are searched in parallel and
// joined in order.
std::vector<uint32_t> folder_ids_of(const Tree& t) {
  constexpr uint32_t kChunk = 1u << 14;
  const uint32_t n = t.size(), chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<uint32_t>> parts(chunks);
  tbb::parallel_for(uint32_t{0}, chunks, [&](uint32_t c) {
    const uint32_t end = std::min(n, (c + 1) * kChunk);
    for (uint32_t id = c * kChunk; id < end; ++id)
      if (t.nodes[id].is_dir()) parts[c].push_back(id);
  });
  std::vector<uint32_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

void tree_finalize(Tree& t) {
  const uint32_t n = t.size();
  const std::vector<uint32_t> folders = folder_ids_of(t);
  // The category sums come first and are freed before the order is made: the two never take memory at
  // once, which lowers the walk's peak.
  {
    // Ten sums per folder only, and each folder's parent as a place in the folder list (found by a
    // binary search, the list being ascending): no index over every node at the walk's peak of memory.
    std::vector<std::array<uint64_t, 10>> sums(folders.size(), std::array<uint64_t, 10>{});
    std::vector<uint32_t> up(folders.size(), NO_NODE);
    // The files of each folder, in parallel over folders: each one writes only its own entries.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, folders.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
          for (size_t f = r.begin(); f != r.end(); ++f) {
            const Node& folder = t.nodes[folders[f]];
            if (folder.removed()) continue;
            if (folder.parent < n && !t.nodes[folder.parent].removed()) {
              auto it = std::lower_bound(folders.begin(), folders.end(), folder.parent);
              if (it != folders.end() && *it == folder.parent)
                up[f] = static_cast<uint32_t>(it - folders.begin());
            }
            if (folder.first_child == NO_NODE) continue;
            const uint64_t end = std::min<uint64_t>(uint64_t{folder.first_child} + folder.child_count, n);
            for (uint64_t c = folder.first_child; c < end; ++c) {
              const Node& node = t.nodes[c];
              if (node.removed() || node.is_dir() || node.parent != folders[f]) continue;
              uint8_t cat = node.category();
              if (cat > 9) cat = 0;
              sums[f][cat] += node.size;
            }
          }
        });
    // Then up the tree, alone: a folder's id is above its parent's, so children come first.
    for (size_t f = folders.size(); f-- > 0;)
      if (up[f] != NO_NODE)
        for (size_t c = 0; c < 10; ++c) sums[up[f]][c] += sums[f][c];
    tbb::parallel_for(tbb::blocked_range<size_t>(0, folders.size(), 256),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t f = r.begin(); f != r.end(); ++f) {
                          Node& node = t.nodes[folders[f]];
                          if (node.removed()) continue;
                          const auto& own = sums[f];
                          size_t best = 0;
                          for (size_t c = 1; c < 10; ++c)
                            if (own[c] > own[best]) best = c;
                          node.kind = own[best] == 0 ? 0 : static_cast<uint16_t>(best << 12);
                        }
                      });
  }

  t.order.resize(n);
  std::iota(t.order.begin(), t.order.end(), 0u);
  // Each folder's slice of the order is its own child range, so the slices sort independently.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, folders.size(), 64),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t f = r.begin(); f != r.end(); ++f) {
                        const Node& p = t.nodes[folders[f]];
                        if (p.child_count <= 1 || p.first_child == NO_NODE) continue;
                        auto first = t.order.begin() + p.first_child;
                        std::sort(first, first + p.child_count,
                                  [&](uint32_t a, uint32_t b) { return size_order_less(t, a, b); });
                      }
                    });

  t.complete = true;
  t.generation += 1;
}

void install_scan_tree(ScanShared& shared, Tree tree, double elapsed_ms) {
  if (!tree.complete) tree_finalize(tree);
  const Node& root = tree.nodes.at(0);
  shared.files.store(root.files);
  shared.dirs.store(root.dirs);
  shared.bytes.store(root.size);
  shared.alloc.store(root.alloc);
  Tree old;
  {
    std::lock_guard lock(shared.tree_lock);
    old = std::exchange(shared.tree, std::move(tree));
  }
  double us = elapsed_ms * 1000.0;
  uint64_t stored = 0;
  if (us >= 18446744073709551616.0)
    stored = std::numeric_limits<uint64_t>::max();
  else if (us > 0)
    stored = static_cast<uint64_t>(us);
  shared.elapsed_us.store(stored);
  scan_mark_done(shared);
}

}  // namespace kv
