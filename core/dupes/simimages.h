// Similar pictures: the difference-hash fingerprint of a picture and its pair test, the candidate walk
// over the tree, numbered picture sequences, and the seed grouping the picture and video searches share.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dupes/imageio.h"
#include "core/dupes/mediahash.h"
#include "core/model/tree.h"

namespace kv {

// ---- Fingerprints ----

// Longer side over shorter side (0 counts as 1) greater than 3; exactly 3:1 is not long.
bool is_long_picture(uint32_t width, uint32_t height);

// Difference hash of the 9 x 9 box reduction's Rec. 709 grey.
DHash128 dhash9(const ImageView& image);
// The hashes of the four bands of a tall picture (h >= w), top first, or four strips of a wide one,
// left first; each band at least 1 pixel thick, the last one taking the rest.
std::array<DHash128, 4> segment_hashes(const ImageView& image);
uint32_t hash_distance(const DHash128& a, const DHash128& b);
// Whole hashes for pictures that are not long; otherwise aspect ratios within 1.1 of each other and
// every segment within the threshold.
bool image_similar(const MediaHash& a, const MediaHash& b, uint32_t threshold);

// The least decoded size that keeps each 9 x 9 cell (of each segment, for long pictures) 8 pixels wide.
std::pair<uint32_t, uint32_t> hash_decode_floor(uint32_t width, uint32_t height);

// Size facts and hashes of a decoded picture.
struct PictureFingerprint {
  uint32_t width = 0;
  uint32_t height = 0;
  DHash128 hash{};
  std::optional<std::array<DHash128, 4>> segments;
};
PictureFingerprint fingerprint_picture(const Picture& picture);

// ---- Candidates, sequences, grouping ----

struct MediaItem {
  std::string path;  // exact path bytes
  uint64_t size = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
};

// Files below `root` (root itself when it is a file) whose extension is one of `extensions` but for
// ASCII case: not removed, not links, at least `min_size`, outside classed folders. Caller holds the
// tree lock and passes a root below the node count.
std::vector<MediaItem> media_candidates(const Tree& tree, uint32_t root,
                                        const std::vector<uint8_t>& class_map, uint64_t min_size,
                                        std::span<const std::string_view> extensions);

// The lower-cased name with every run of digits (with single - . : _ between digits) as one '#';
// none when the name holds no digit.
std::optional<std::string> name_pattern(std::string_view name);

struct MediaSequence {
  std::string folder;
  std::string pattern;
  std::vector<uint32_t> members;  // item indices, by path bytes
  uint64_t bytes = 0;
};
struct MediaSequences {
  std::vector<MediaSequence> sequences;  // largest first
  std::vector<uint8_t> in_sequence;      // one per item
};
// Five or more items of one folder (lower-cased) sharing a name pattern.
MediaSequences media_sequences(const std::vector<MediaHash>& items);

using MediaGroups = std::vector<std::vector<uint32_t>>;

// Groups of similar pictures, seed first, largest total size first; excluded items take no part.
MediaGroups media_group(const std::vector<MediaHash>& items, uint32_t threshold,
                        const std::vector<uint8_t>& excluded);

// Seed order of the media groupings: the items not excluded (an index beyond `excluded` is not), by
// pixel count, then size, largest first; ties keep list order.
template <class Item>
std::vector<uint32_t> media_seed_order(const std::vector<Item>& items, const std::vector<uint8_t>& excluded) {
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < items.size(); ++i)
    if (i >= excluded.size() || !excluded[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t pa = uint64_t{items[a].width} * items[a].height,
                   pb = uint64_t{items[b].width} * items[b].height;
    if (pa != pb) return pa > pb;
    return items[a].size > items[b].size;
  });
  return order;
}

// Each position of `order` not yet taken becomes a seed: it takes every later untaken position that
// passes `similar(seed item, item)` and forms a group when it took any. No chaining: members are tested
// against their seed only. Item indices out.
//
// One seed at a time leaves the pool idle between seeds, so a block of upcoming seeds is tested at once,
// each against every later position still open when the block starts; the block is then settled in
// seed order, dropping seeds and hits an earlier seed of the block took. `similar` must be pure: a seed
// taken inside its block has tested in vain, which is the price of the parallel block.
template <class Similar>
MediaGroups seed_groups(const std::vector<uint32_t>& order, const Similar& similar) {
  constexpr size_t kBlock = 256;
  MediaGroups groups;
  std::vector<uint32_t> open(order.begin(), order.end());  // untaken, not yet seeded, in seed order
  std::vector<std::vector<uint32_t>> hits(kBlock);         // positions in `open`, ascending
  std::vector<uint8_t> taken;
  while (!open.empty()) {
    const size_t block = std::min(kBlock, open.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, block, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t s = r.begin(); s < r.end(); ++s) {
        hits[s].clear();
        for (size_t k = s + 1; k < open.size(); ++k)
          if (similar(open[s], open[k])) hits[s].push_back(static_cast<uint32_t>(k));
      }
    });
    taken.assign(open.size(), 0);
    for (size_t s = 0; s < block; ++s) {
      if (taken[s]) continue;
      std::vector<uint32_t> group{open[s]};
      for (uint32_t k : hits[s])
        if (!taken[k]) group.push_back(open[k]), taken[k] = 1;
      if (group.size() > 1) groups.push_back(std::move(group));
    }
    size_t out = 0;
    for (size_t k = block; k < open.size(); ++k)
      if (!taken[k]) open[out++] = open[k];
    open.resize(out);
  }
  return groups;
}

// Stable sort of groups by the total size of their items, largest first.
template <class Item>
void sort_groups_by_size(MediaGroups& groups, const std::vector<Item>& items) {
  std::vector<std::pair<uint64_t, size_t>> keys;
  for (size_t g = 0; g < groups.size(); ++g) {
    uint64_t sum = 0;
    for (uint32_t i : groups[g]) sum += items[i].size;
    keys.push_back({sum, g});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  MediaGroups sorted;
  sorted.reserve(groups.size());
  for (const auto& k : keys) sorted.push_back(std::move(groups[k.second]));
  groups = std::move(sorted);
}

}  // namespace kv
