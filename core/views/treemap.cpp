/*
 * Lays out one folder's children as a squarified treemap in pixel space and packs the result into
 * a binary reply. treemap_layout scales each child's metric value to an area and keeps children of
 * at least min_area. It merges the rest into one block, lets squarify place the areas, and
 * recurses into folders big enough to frame. Every level appends records and names to one shared
 * TreemapOut, bounded by record_cap and max_rects, and treemap_encode writes it out as
 * little-endian bytes.
 */
#include "core/views/treemap.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/model/order.h"

namespace kv {

namespace {

// One block to place: its area in pixels, plus, for the merged block, the count, summed logical
// size, match heat, dominant category and whether any merged child is a folder.
struct Entry {
  double area = 0;
  uint32_t id = 0;  // child id; unused for the merged entry
  bool merged = false;
  uint32_t count = 0;
  uint64_t size = 0;
  uint8_t heat = 255;
  uint8_t cat = 0;
  uint8_t has_dir = 0;
};

// Returns 0 when the node has no tag; an empty map is checked first to skip the lookup.
uint8_t tag_of(const Tree& t, uint32_t id) {
  if (t.tags.empty()) return 0;
  auto it = t.tags.find(id);
  return it == t.tags.end() ? 0 : it->second;
}

// Ids past the end of the vector count as no match.
uint64_t matched_of(const std::vector<uint64_t>* matched, uint32_t id) {
  return id < matched->size() ? (*matched)[id] : 0;
}

// Writes little-endian bytes into space already sized in the string; nothing is appended.
void put_u16(std::string& o, size_t at, uint16_t v) {
  o[at] = static_cast<char>(v & 0xFF);
  o[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& o, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u64(std::string& o, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) o[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Accepts only the three exact words and gives nullopt otherwise, unlike sunburst_metric, which
// falls back to size.
std::optional<Metric> metric_from(std::string_view text) {
  if (text == "size") return Metric::Size;
  if (text == "alloc") return Metric::Alloc;
  if (text == "files") return Metric::Files;
  return std::nullopt;
}

std::string_view metric_text(Metric m) {
  switch (m) {
    case Metric::Alloc:
      return "alloc";
    case Metric::Files:
      return "files";
    case Metric::Size:
      break;
  }
  return "size";
}

// Files counts a file as 1 and a folder by its files field.
uint64_t metric_value(const Node& n, Metric m) {
  switch (m) {
    case Metric::Alloc:
      return n.alloc;
    case Metric::Files:
      return n.is_dir() ? n.files : 1;
    case Metric::Size:
      break;
  }
  return n.size;
}

// Example: 1 of 1000 bytes gives 0.255, which ceils to 1; 500 of 1000 gives 127.5, which ceils to
// 128. Matched above size clamps to 255, and size 0 is treated as 1.
uint8_t highlight_byte(uint64_t matched, uint64_t size) {
  if (matched == 0) return 0;
  double v =
      std::ceil(static_cast<double>(matched) / static_cast<double>(std::max<uint64_t>(size, 1)) * 255.0);
  if (v >= 255.0) return 255;
  if (v < 1.0) return 1;
  return static_cast<uint8_t>(v);
}

// Builds rows along the shorter side and adds the next area while the row's worst aspect ratio
// does not grow. The areas come in descending order, so first is the row's largest and a[end] its
// smallest, which is what the ratio formula relies on.
std::vector<TreemapBox> squarify(std::span<const double> a, TreemapBox box) {
  const size_t n = a.size();
  std::vector<TreemapBox> out(n);
  double x = box.x, y = box.y, w = box.w, h = box.h;
  size_t start = 0;
  while (start < n) {
    double s = w < h ? w : h;  // h when w is NaN
    // The floor keeps q above zero for a collapsed box.
    if (s <= 1e-9) s = 1e-9;
    const double q = s * s;
    const double first = a[start];
    double sum = first;
    double worst = std::max(q * first / (sum * sum), sum * sum / (q * first));
    size_t end = start + 1;
    while (end < n) {
      double sum2 = sum + a[end];
      double worst2 = std::max(q * first / (sum2 * sum2), sum2 * sum2 / (q * a[end]));
      if (worst2 > worst) break;
      sum = sum2;
      worst = worst2;
      ++end;
    }
    // The last row takes the whole remaining thickness, and each row's last item takes the
    // remaining length, so rounding leaves no gap at the box's edge.
    const bool last = end == n;
    // Example: a 100x50 box with areas 3000 and 2000 has s=50. The row [3000] has worst 1.2, and
    // adding 2000 gives 5, so 3000 alone forms a 60-wide column. The remaining 40x50 becomes one
    // last strip.
    if (!(w < h)) {
      // A column at the left edge, items stacked downwards.
      double t = !(h > 0) ? 0.0 : (last ? w : sum / h);
      double top = y;
      for (size_t i = start; i < end; ++i) {
        double ih = i + 1 == end ? (y + h) - top : (t > 0 ? a[i] / t : 0.0);
        out[i] = {static_cast<float>(x), static_cast<float>(top), static_cast<float>(t),
                  static_cast<float>(ih)};
        top += ih;
      }
      x += t;
      w -= t;
    } else {
      // A strip along the top edge, items running rightwards.
      double t = !(w > 0) ? 0.0 : (last ? h : sum / w);
      double left = x;
      for (size_t i = start; i < end; ++i) {
        double iw = i + 1 == end ? (x + w) - left : (t > 0 ? a[i] / t : 0.0);
        out[i] = {static_cast<float>(left), static_cast<float>(y), static_cast<float>(iw),
                  static_cast<float>(t)};
        left += iw;
      }
      y += t;
      h -= t;
    }
    start = end;
  }
  return out;
}

// Returns without output for an out-of-range node, a zero total, a box under one pixel, or a full
// record cap. scale turns one metric unit into pixel area: a 100x100 box for a total of 1000 gives
// 10, so with min_area 220 a child needs at least 22 to get its own block.
void treemap_layout(const Tree& tree, uint32_t node, float x, float y, float w, float h, uint8_t depth,
                    const TreemapSettings& st, const std::vector<uint64_t>* matched, TreemapOut& out) {
  if (node >= tree.nodes.size()) return;
  const uint64_t total = metric_value(tree.nodes[node], st.metric);
  if (total == 0) return;
  if (w < 1 || h < 1) return;
  if (out.rects.size() >= st.record_cap) return;

  const auto& nodes = tree.nodes;
  const double area_total = static_cast<double>(w) * static_cast<double>(h);
  const double scale = area_total / static_cast<double>(total);
  const double min_area = st.min_area;

  // For metrics other than size, only the front part big enough to keep is re-sorted, by value and
  // then by id.
  std::vector<uint32_t> kids = sorted_children(tree, node, SortKey::Size, true);
  if (st.metric != Metric::Size) {
    // Only the children big enough for a rectangle need their order: the rest are merged, and their
    // sums do not depend on it. The area grows with the value, so the split is the sorted walk's.
    const Metric m = st.metric;
    auto small = std::partition(kids.begin(), kids.end(), [&](uint32_t c) {
      return static_cast<double>(metric_value(nodes[c], m)) * scale >= min_area;
    });
    std::sort(kids.begin(), small, [&](uint32_t a, uint32_t b) {
      uint64_t va = metric_value(nodes[a], m), vb = metric_value(nodes[b], m);
      return va != vb ? va > vb : a < b;
    });
  }

  std::vector<Entry> entries;
  uint64_t kept_sum = 0;
  size_t kept = 0;
  for (; kept < kids.size(); ++kept) {
    const uint32_t c = kids[kept];
    const uint64_t v = metric_value(nodes[c], st.metric);
    const double area = static_cast<double>(v) * scale;
    // The negated test also stops on NaN. Because the children fall in value, every child after
    // the first one too small is merged.
    if (!(area >= min_area)) break;
    entries.push_back({area, c});
    kept_sum += v;
  }
  if (kept < kids.size()) {
    uint64_t cat_sums[10] = {};
    uint64_t size = 0, matched_sum = 0;
    bool has_dir = false;
    for (size_t i = kept; i < kids.size(); ++i) {
      const Node& k = nodes[kids[i]];
      cat_sums[category_byte(k)] += metric_value(k, st.metric);
      size += k.size;
      if (matched) matched_sum += matched_of(matched, kids[i]);
      has_dir = has_dir || k.is_dir();
    }
    // The merged area is the total minus the kept values, not the small children's sum, so any
    // part of the total not covered by kept children lands in the merged block. Its category is
    // the one with the largest metric sum, with ties going to the lower number.
    if (total > kept_sum) {
      Entry m;
      m.merged = true;
      m.area = scale * static_cast<double>(total - kept_sum);
      m.count = static_cast<uint32_t>(kids.size() - kept);
      m.size = size;
      m.cat = 0;
      for (uint8_t c = 1; c < 10; ++c)
        if (cat_sums[c] > cat_sums[m.cat]) m.cat = c;
      m.has_dir = has_dir ? 1 : 0;
      m.heat = matched ? highlight_byte(matched_sum, size) : 255;
      // Inserting before the first smaller entry keeps the areas descending for squarify. Example:
      // kept 6000 and 3000 plus a merged 1000 give 6000, 3000, 1000.
      auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.area < m.area; });
      entries.insert(at, m);
    }
  }

  double f = 0;
  for (const Entry& e : entries) f += e.area;
  if (!(f > 0)) return;
  std::vector<double> areas(entries.size());
  // Areas are rescaled to sum exactly to the box, so children whose values do not add up to the
  // total still fill it.
  for (size_t i = 0; i < entries.size(); ++i) areas[i] = entries[i].area * area_total / f;
  const std::vector<TreemapBox> boxes = squarify(areas, {x, y, w, h});

  const uint8_t header_byte = static_cast<uint8_t>(std::clamp(st.header, 0.0f, 255.0f));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const TreemapBox& b = boxes[i];
    // Boxes under half a pixel on a side get no record, and the cap is checked before each push.
    if (b.w < 0.5f || b.h < 0.5f) continue;
    if (out.rects.size() >= st.record_cap) return;
    TreemapRect r;
    r.x = b.x;
    r.y = b.y;
    r.w = b.w;
    r.h = b.h;
    r.depth = depth;
    if (e.merged) {
      r.kind = TM_MERGED;
      // A merged record carries the parent's id because it stands for several children.
      r.id = node;
      r.count = e.count;
      r.size = static_cast<double>(e.size);
      r.cat = e.cat;
      r.aux = e.has_dir;
      r.hl = e.heat;
      out.rects.push_back(r);
      continue;
    }
    const Node& k = nodes[e.id];
    r.id = e.id;
    // Only boxes at least 28 by 12 carry a name, cut to the 16-bit length field; name_off points
    // into out.names.
    if (b.w >= 28 && b.h >= 12) {
      std::string name = name_to_string(node_name_bytes(tree, e.id));
      size_t len = std::min<size_t>(name.size(), std::numeric_limits<uint16_t>::max());
      r.name_off = static_cast<uint32_t>(out.names.size());
      r.name_len = static_cast<uint16_t>(len);
      out.names.append(name, 0, len);
    }
    // A folder becomes a frame only when it has children, is at least 40 wide and header plus 16
    // tall, lies above max_depth, and max_rects has not been reached.
    const bool nest = k.is_dir() && b.w >= 40 && k.child_count != 0 && b.h >= st.header + 16 &&
                      depth < st.max_depth && out.rects.size() < st.max_rects;
    r.mark = tag_of(tree, e.id);
    r.hl = matched ? highlight_byte(matched_of(matched, e.id), k.size) : 255;
    r.cat = category_byte(k);
    // count is files for a folder and 1 for a file, whatever the metric.
    r.count = k.is_dir() ? k.files : 1;
    r.size = static_cast<double>(k.size);
    if (nest) {
      r.kind = TM_FRAME;
      r.header = header_byte;
      // The frame is pushed before its children, so each frame precedes its contents in record
      // order. The inner box is inset by pad on the left, right and bottom and by the header at
      // the top, and depth stops rising at 255.
      out.rects.push_back(r);
      const uint8_t inner_depth = depth == 255 ? depth : static_cast<uint8_t>(depth + 1);
      treemap_layout(tree, e.id, b.x + st.pad, b.y + st.header, b.w - 2 * st.pad, b.h - st.header - st.pad,
                     inner_depth, st, matched, out);
    } else {
      r.kind = k.is_dir() ? TM_FOLDER : TM_FILE;
      out.rects.push_back(r);
    }
  }
}

std::string treemap_encode(std::span<const TreemapRect> rects, std::string_view names) {
  // Holds two u32 counts, then 48-byte records, then the names. Example: 2 records and 10 name
  // bytes give 8 + 96 + 10 = 114 bytes, with the names at 104. Bytes 45 to 47 of each record stay
  // zero from the initial fill.
  std::string o(8 + TREEMAP_RECORD_BYTES * rects.size() + names.size(), '\0');
  put_u32(o, 0, static_cast<uint32_t>(rects.size()));
  put_u32(o, 4, static_cast<uint32_t>(names.size()));
  size_t at = 8;
  for (const TreemapRect& r : rects) {
    // The floats and the double size go out as their bit patterns.
    put_u32(o, at + 0, std::bit_cast<uint32_t>(r.x));
    put_u32(o, at + 4, std::bit_cast<uint32_t>(r.y));
    put_u32(o, at + 8, std::bit_cast<uint32_t>(r.w));
    put_u32(o, at + 12, std::bit_cast<uint32_t>(r.h));
    put_u32(o, at + 16, r.id);
    put_u32(o, at + 20, r.count);
    put_u32(o, at + 24, r.name_off);
    put_u16(o, at + 28, r.name_len);
    o[at + 30] = static_cast<char>(r.kind);
    o[at + 31] = static_cast<char>(r.depth);
    put_u64(o, at + 32, std::bit_cast<uint64_t>(r.size));
    o[at + 40] = static_cast<char>(r.cat);
    o[at + 41] = static_cast<char>(r.header);
    o[at + 42] = static_cast<char>(r.aux);
    o[at + 43] = static_cast<char>(r.mark);
    o[at + 44] = static_cast<char>(r.hl);
    at += TREEMAP_RECORD_BYTES;
  }
  std::copy(names.begin(), names.end(), o.begin() + static_cast<std::ptrdiff_t>(at));
  return o;
}

}  // namespace kv
