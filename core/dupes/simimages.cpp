/*
 * Fingerprints pictures by difference hash, tests pairs of fingerprints, collects candidate media
 * files from the tree, finds numbered sequences and groups similar pictures. A picture that is not
 * long gets one 128-bit hash of a 9 x 9 grey reduction. A long picture (sides beyond 3:1) also
 * gets four band hashes, and a pair involving one must pass an aspect test and every band.
 * media_group puts items in media_seed_order and hands seed_groups a pair test over a dense key
 * copy. media_sequences buckets items by lower-cased folder plus name pattern.
 */
#include "core/dupes/simimages.h"

#include <bit>
#include <cmath>
#include <unordered_map>

#include "core/base/text.h"

namespace kv {

bool is_long_picture(uint32_t width, uint32_t height) {
  // longer / shorter > 3 without a division: the pair test asks this for every pair of pictures.
  const uint64_t longer = std::max(width, height), shorter = std::max<uint32_t>(std::min(width, height), 1);
  return longer > 3 * shorter;
}

namespace {

// `g` is read as 9 pixels wide, row stride 9. Each of the 8 x 8 cells shifts one bit into word 0
// (brighter than its right neighbour) and one into word 1 (brighter than the pixel below), so cell
// (0,0) ends in the top bit.
DHash128 hash_of_cells(const Image& small) {
  const std::vector<uint8_t> g = grey_pixels(small);
  DHash128 out{0, 0};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t here = g[y * 9 + x];
      out[0] = (out[0] << 1) | (here > g[y * 9 + x + 1] ? 1 : 0);
      out[1] = (out[1] << 1) | (here > g[(y + 1) * 9 + x] ? 1 : 0);
    }
  return out;
}

// The four bands or strips of a long picture full_w x full_h, of which `image` may be a shrunk decode.
std::array<DHash128, 4> segments_of(const ImageView& image, uint32_t full_w, uint32_t full_h) {
  const bool tall = full_h >= full_w;
  const uint32_t length = tall ? full_h : full_w;
  std::array<DHash128, 4> out{};
  for (uint32_t i = 0; i < 4; ++i) {
    // Bands split `length` in quarters, the last taking the rest: length 10 gives 0+2, 2+3, 5+2,
    // 7+3. The clamps keep short sides nonempty: length 2 gives 0+1, 0+1, 1+1, 1+1.
    const uint32_t from = std::min(length * uint64_t{i} / 4, uint64_t{length ? length - 1 : 0});
    const uint32_t to = static_cast<uint32_t>(length * uint64_t{i + 1} / 4);
    const uint32_t thick = std::min(std::max<uint32_t>(to > from ? to - from : 0, 1), length - from);
    const PixelRect part = tall ? PixelRect{0, from, full_w, thick} : PixelRect{from, 0, thick, full_h};
    out[i] = hash_of_cells(area_reduce_part(image, full_w, full_h, part, 9, 9));
  }
  return out;
}

}  // namespace

DHash128 dhash9(const ImageView& image) {
  return hash_of_cells(area_reduce(image, 9, 9));
}

std::array<DHash128, 4> segment_hashes(const ImageView& image) {
  return segments_of(image, image.width, image.height);
}

uint32_t hash_distance(const DHash128& a, const DHash128& b) {
  // Counts differing bits over both words, so the result lies in 0..128.
  return static_cast<uint32_t>(std::popcount(a[0] ^ b[0]) + std::popcount(a[1] ^ b[1]));
}

bool image_similar(const MediaHash& a, const MediaHash& b, uint32_t threshold) {
  // Only when neither side is long; one long side sends the pair through the aspect and band
  // tests.
  if (!is_long_picture(a.width, a.height) && !is_long_picture(b.width, b.height))
    return hash_distance(a.hash, b.hash) <= threshold;
  const double ra = static_cast<double>(std::max<uint32_t>(a.width, 1)) / std::max<uint32_t>(a.height, 1);
  const double rb = static_cast<double>(std::max<uint32_t>(b.width, 1)) / std::max<uint32_t>(b.height, 1);
  // 100 x 400 against 120 x 400 gives ratios 0.25 and 0.3, a quotient of 1.2, so the pair is
  // rejected before any hash is compared.
  if (std::max(ra, rb) / std::min(ra, rb) > 1.1) return false;
  // A long picture without band hashes never matches.
  if (!a.segments || !b.segments) return false;
  for (size_t i = 0; i < 4; ++i)
    if (hash_distance((*a.segments)[i], (*b.segments)[i]) > threshold) return false;
  return true;
}

std::pair<uint32_t, uint32_t> hash_decode_floor(uint32_t width, uint32_t height) {
  // 9 cells of 8 pixels each; a tall long picture needs 72 x 288 so each of its four bands still
  // spans 72 pixels.
  constexpr uint32_t kCell = 9 * 8;
  if (!is_long_picture(width, height)) return {kCell, kCell};
  return height >= width ? std::pair{kCell, 4 * kCell} : std::pair{4 * kCell, kCell};
}

PictureFingerprint fingerprint_picture(const Picture& picture) {
  PictureFingerprint fp;
  fp.width = picture.width;
  fp.height = picture.height;
  // A shrunk decode is reduced along the whole picture's cell edges, so its hash follows the full one's.
  const ImageView view = view_of(picture.image);
  // Band hashes are made only for long pictures, matching the pair test that reads them only then.
  if (is_long_picture(fp.width, fp.height)) fp.segments = segments_of(view, fp.width, fp.height);
  fp.hash = hash_of_cells(area_reduce_part(view, fp.width, fp.height, {0, 0, fp.width, fp.height}, 9, 9));
  return fp;
}

std::vector<MediaItem> media_candidates(const Tree& tree, uint32_t root,
                                        const std::vector<uint8_t>& class_map, uint64_t min_size,
                                        std::span<const std::string_view> extensions) {
  std::vector<MediaItem> out;
  // Depth-first walk; a folder's children are the `child_count` nodes from `first_child` on. A
  // removed root yields nothing.
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = tree.nodes[id];
    if (n.removed()) continue;
    if (n.is_dir()) {
      if (n.first_child != NO_NODE)
        for (uint32_t c = 0; c < n.child_count; ++c) stack.push_back(n.first_child + c);
      continue;
    }
    // An id beyond `class_map` counts as outside any classed folder.
    if ((n.flags & FLAG_REPARSE) || n.size < min_size || (id < class_map.size() && class_map[id] != 0))
      continue;
    const std::string_view name = node_name_bytes(tree, id);
    // The extension is what follows the last dot: "a.tar.gz" gives "gz", and a name ending in '.'
    // gives an empty one.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view ext = name.substr(dot + 1);
    if (std::none_of(extensions.begin(), extensions.end(),
                     [&](std::string_view e) { return ascii_iequal(ext, e); }))
      continue;
    out.push_back({node_nt_path(tree, id), n.size, id, n.mtime});
  }
  return out;
}

std::optional<std::string> name_pattern(std::string_view name) {
  const std::string lower = to_lower(name);
  // Bounds-checked, so looking one past the end for a following digit is simply false.
  auto digit = [&](size_t i) { return i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; };
  auto joiner = [](char c) { return c == '-' || c == '.' || c == ':' || c == '_'; };
  std::string out;
  bool any = false;
  for (size_t i = 0; i < lower.size();) {
    if (!digit(i)) {
      out.push_back(lower[i++]);
      continue;
    }
    any = true;
    out.push_back('#');
    while (digit(i) || (joiner(lower[i]) && i > 0 && digit(i - 1) && digit(i + 1))) ++i;
  }
  if (!any) return std::nullopt;
  return out;
}

namespace {

// Splits at the last '/': (folder, name); no '/' gives an empty folder.
std::pair<std::string_view, std::string_view> split_folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

MediaSequences media_sequences(const std::vector<MediaHash>& items) {
  MediaSequences out;
  out.in_sequence.assign(items.size(), 0);
  std::unordered_map<std::string, size_t> bucket_of;  // lower folder + '\0' + pattern
  std::vector<std::vector<uint32_t>> buckets;
  for (uint32_t i = 0; i < items.size(); ++i) {
    const auto [folder, name] = split_folder(items[i].path);
    auto pattern = name_pattern(name);
    if (!pattern) continue;
    std::string key = to_lower(folder);
    key.push_back('\0');
    key += *pattern;
    // A new key gets the next bucket index, so buckets keep first-seen order.
    auto [it, fresh] = bucket_of.try_emplace(std::move(key), buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[it->second].push_back(i);
  }
  for (auto& members : buckets) {
    if (members.size() < 5) continue;
    std::stable_sort(members.begin(), members.end(),
                     [&](uint32_t a, uint32_t b) { return items[a].path < items[b].path; });
    MediaSequence seq;
    // Folder keeps the original case of the first member by path bytes; every member shares the
    // pattern, so recomputing it cannot fail.
    const auto [folder, name] = split_folder(items[members.front()].path);
    seq.folder = std::string(folder);
    seq.pattern = *name_pattern(name);
    for (uint32_t m : members) {
      out.in_sequence[m] = 1;
      seq.bytes += items[m].size;
    }
    seq.members = std::move(members);
    out.sequences.push_back(std::move(seq));
  }
  // Stable, so sequences of equal bytes stay in first-seen bucket order.
  std::stable_sort(out.sequences.begin(), out.sequences.end(),
                   [](const MediaSequence& a, const MediaSequence& b) { return a.bytes > b.bytes; });
  return out;
}

MediaGroups media_group(const std::vector<MediaHash>& items, uint32_t threshold,
                        const std::vector<uint8_t>& excluded) {
  // Most pairs are two pictures that are not long, decided by their whole hashes alone: a dense copy of
  // those keeps the pair loop in cache instead of striding over whole records.
  struct Key {
    DHash128 hash;
    bool is_long;
  };
  std::vector<Key> keys(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    keys[i] = {items[i].hash, is_long_picture(items[i].width, items[i].height)};
  // The test reads only `keys` and `items` and writes nothing, so it is pure as the parallel seed
  // blocks need.
  MediaGroups groups = seed_groups(media_seed_order(items, excluded), [&](uint32_t a, uint32_t b) {
    if (!keys[a].is_long && !keys[b].is_long) return hash_distance(keys[a].hash, keys[b].hash) <= threshold;
    return image_similar(items[a], items[b], threshold);
  });
  // Groups reach the caller largest total size first.
  sort_groups_by_size(groups, items);
  return groups;
}

}  // namespace kv
