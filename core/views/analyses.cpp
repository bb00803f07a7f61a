/*
 * Computes the analyses tab's figures over one folder of the scan tree: the largest files, bytes
 * split into age buckets, bytes by category and extension, and over-long paths. for_each_file
 * walks live files with an explicit stack, and each analysis folds over that walk. long_paths_scan
 * does its own walk because it must carry path lengths down. The two JSON writers turn age and
 * type results into arrays.
 */
#include "core/views/analyses.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <queue>
#include <unordered_map>

#include "core/views/treemap.h"

namespace kv {

namespace {

constexpr uint64_t DAY = 86400;
// The bounds are 30, 182, 365 and 1095 days; a file at or past the last one falls in the final
// bucket.
constexpr std::array<uint64_t, AGE_BUCKETS - 1> AGE_BOUNDS = {30 * DAY, 182 * DAY, 365 * DAY, 1095 * DAY};

// Calls `fn(id)` for every live file below (and including) `start`; removed subtrees are skipped.
template <class Fn>
void for_each_file(const Tree& tree, uint32_t start, Fn&& fn) {
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = tree.nodes[id];
    // A removed folder is skipped with its whole subtree, since its children are never pushed.
    if (n.removed()) continue;
    if (!n.is_dir()) {
      fn(id, n);
      continue;
    }
    if (n.first_child == NO_NODE) continue;
    // A folder's children are stored contiguously from first_child, so the walk needs no child
    // list.
    for (uint32_t c = 0; c < n.child_count; ++c) stack.push_back(n.first_child + c);
  }
}

// The raw bytes the extension key is made from; empty when there is no key.
std::string_view extension_bytes(std::string_view name) {
  // "a.tar.gz" gives "gz", "file." gives no key, and ".bashrc" gives "bashrc" because the dot may
  // be the first byte.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t after = name.size() - dot - 1;
  if (after < 1 || after > 15) return {};
  return name.substr(dot + 1);
}

// Display text of the bytes with only A–Z lower-cased.
std::string fold_key(std::string_view bytes) {
  // Only ASCII letters fold, so "JPG" and "jpg" share a key while other letters keep their case.
  std::string key = name_to_string(bytes);
  for (char& ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return key;
}

}  // namespace

const std::array<std::string_view, AGE_BUCKETS>& age_bucket_labels() {
  static const std::array<std::string_view, AGE_BUCKETS> labels = {
      "1 個月內", "1\u20136 個月", "6 個月\u20131 年", "1\u20133 年", "3 年以上"};
  return labels;
}

uint64_t now_unix_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 reads as 0 rather than wrapping.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t age_bucket_of(uint64_t now, uint32_t mtime) {
  // A modification time in the future counts as age 0. For example, an age of 200 days is past 30
  // and 182 but under 365, so it lands in bucket 2.
  const uint64_t age = mtime > now ? 0 : now - mtime;
  for (size_t i = 0; i < AGE_BOUNDS.size(); ++i)
    if (age < AGE_BOUNDS[i]) return i;
  return AGE_BUCKETS - 1;
}

std::string extension_key(std::string_view name) {
  return fold_key(extension_bytes(name));
}

std::vector<uint32_t> top_files(const Tree& tree, uint32_t start, size_t limit, std::optional<AgeFilter> age,
                                std::optional<uint8_t> cat) {
  using Cand = std::pair<uint64_t, uint32_t>;
  // The min-heap keeps the best `limit` candidates by (size, id), with the weakest on top ready to
  // be evicted.
  std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;  // smallest on top
  // A limit of 0 is raised to 1; no upper cap is applied here.
  limit = std::max<size_t>(limit, 1);
  for_each_file(tree, start, [&](uint32_t id, const Node& n) {
    if (age && age_bucket_of(age->now, n.mtime) != age->bucket) return;
    if (cat && category_byte(n) != *cat) return;
    const Cand c{n.size, id};
    if (heap.size() == limit) {
      // A candidate must beat the weakest kept one outright, so when sizes are equal the higher id
      // wins the slot.
      if (!(heap.top() < c)) return;
      heap.pop();
    }
    heap.push(c);
  });
  std::vector<Cand> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  std::vector<uint32_t> ids;
  ids.reserve(kept.size());
  // The heap pops weakest first, so reading it back reversed gives largest first and, among equal
  // sizes, higher id first.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) ids.push_back(it->second);
  return ids;
}

std::array<AgeBucket, AGE_BUCKETS> age_buckets(const Tree& tree, uint32_t start, uint64_t now) {
  std::array<AgeBucket, AGE_BUCKETS> out;
  for (size_t i = 0; i < AGE_BUCKETS; ++i) out[i].label = std::string(age_bucket_labels()[i]);
  for_each_file(tree, start, [&](uint32_t, const Node& n) {
    AgeBucket& b = out[age_bucket_of(now, n.mtime)];
    b.size += n.size;
    b.files += 1;
  });
  return out;
}

std::vector<TypeBucket> type_breakdown(const Tree& tree, uint32_t start) {
  struct Acc {
    uint64_t size = 0;
    uint64_t files = 0;
  };
  // There are ten category slots; the per-extension maps mirror them index for index.
  std::array<Acc, 10> cats{};
  // Keyed by the raw bytes (views into the names buffer) so the walk allocates nothing per file; the
  // few distinct spellings are folded into their keys afterwards.
  std::array<std::unordered_map<std::string_view, Acc>, 10> raw;
  for_each_file(tree, start, [&](uint32_t id, const Node& n) {
    const uint8_t c = category_byte(n);
    cats[c].size += n.size;
    cats[c].files += 1;
    Acc& e = raw[c][extension_bytes(node_name_bytes(tree, id))];
    e.size += n.size;
    e.files += 1;
  });
  std::vector<TypeBucket> out;
  for (uint8_t c = 0; c < 10; ++c) {
    // Categories with no files are left out, so the result can have fewer than ten entries.
    if (cats[c].files == 0) continue;
    std::unordered_map<std::string, Acc> keyed;
    for (const auto& [bytes, acc] : raw[c]) {
      // Different spellings such as "PNG" and "png" merge under one key here, summing their sizes
      // and counts.
      Acc& k = keyed[fold_key(bytes)];
      k.size += acc.size;
      k.files += acc.files;
    }
    TypeBucket b{c, cats[c].size, cats[c].files, {}};
    b.exts.reserve(keyed.size());
    for (auto& [ext, acc] : keyed) b.exts.push_back({ext, acc.size, acc.files});
    // std::sort is not stable and the map has no fixed order, so extensions of equal size may
    // appear in any order.
    std::sort(b.exts.begin(), b.exts.end(),
              [](const ExtStat& a, const ExtStat& b2) { return a.size > b2.size; });
    if (b.exts.size() > TYPE_EXTS_MAX) b.exts.resize(TYPE_EXTS_MAX);
    out.push_back(std::move(b));
  }
  // The stable sort keeps category order among equal totals.
  std::stable_sort(out.begin(), out.end(),
                   [](const TypeBucket& a, const TypeBucket& b) { return a.size > b.size; });
  return out;
}

uint64_t utf16_length(std::string_view name_bytes) {
  const std::string text = name_to_string(name_bytes);
  uint64_t units = 0;
  for (unsigned char ch : text) {
    // Each byte that is not a continuation byte (10xxxxxx) starts a character and counts one unit;
    // for example, "é" (C3 A9) counts 1.
    if ((ch & 0xC0) != 0x80) units += 1;  // a lead byte starts a character
    // A four-byte lead (11110xxx) adds a second unit, so an emoji counts 2, as its UTF-16
    // surrogate pair does.
    if ((ch & 0xF8) == 0xF0) units += 1;  // four-byte characters need a surrogate pair
  }
  return units;
}

std::vector<LongPath> long_paths_scan(const Tree& tree, uint32_t start, uint64_t threshold, uint64_t most) {
  std::string base = node_path(tree, start);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<LongPath> out;
  // Each stack entry carries its folder's path length, so a child's length is the parent's plus
  // one separator plus its own name.
  std::vector<LongPath> stack{{start, utf16_length(base)}};
  // A file or removed start yields an empty result.
  if (!tree.nodes[start].is_dir() || tree.nodes[start].removed()) return out;
  while (!stack.empty()) {
    const LongPath at = stack.back();
    stack.pop_back();
    const Node& p = tree.nodes[at.id];
    if (p.first_child == NO_NODE) continue;
    for (uint32_t c = p.first_child; c < p.first_child + p.child_count; ++c) {
      const Node& n = tree.nodes[c];
      if (n.removed()) continue;
      // For example, a base of "/a" (2 units) and a child named "bc" give 2 + 1 + 2 = 5.
      const uint64_t len = at.len + 1 + utf16_length(node_name_bytes(tree, c));
      if (n.is_dir()) {
        stack.push_back({c, len});
      } else if (len > threshold) {
        out.push_back({c, len});
      }
    }
  }
  // Sorting before the cut keeps the longest paths, and ties keep the lower ids.
  std::sort(out.begin(), out.end(), [](const LongPath& a, const LongPath& b) {
    return a.len != b.len ? a.len > b.len : a.id < b.id;
  });
  if (out.size() > most) out.resize(static_cast<size_t>(most));
  return out;
}

void age_buckets_json(std::string& out, const std::array<AgeBucket, AGE_BUCKETS>& buckets) {
  out += '[';
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i) out += ',';
    JsonObjectWriter w;
    w.key("label");
    json_write_string(w.out, buckets[i].label);
    json_entry_u64(w, "size", buckets[i].size);
    json_entry_u64(w, "files", buckets[i].files);
    out += std::move(w).finish();
  }
  out += ']';
}

void type_buckets_json(std::string& out, const std::vector<TypeBucket>& buckets) {
  out += '[';
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i) out += ',';
    const TypeBucket& b = buckets[i];
    JsonObjectWriter w;
    json_entry_u8(w, "cat", b.cat);
    json_entry_u64(w, "size", b.size);
    json_entry_u64(w, "files", b.files);
    w.key("exts");
    w.out += '[';
    for (size_t j = 0; j < b.exts.size(); ++j) {
      if (j) w.out += ',';
      JsonObjectWriter e;
      e.key("ext");
      json_write_string(e.out, b.exts[j].ext);
      json_entry_u64(e, "size", b.exts[j].size);
      json_entry_u64(e, "files", b.exts[j].files);
      w.out += std::move(e).finish();
    }
    w.out += ']';
    out += std::move(w).finish();
  }
  out += ']';
}

}  // namespace kv
