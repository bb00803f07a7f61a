/*
 * Builds a sunburst's arcs with a depth-first walk from the root. Each expanded folder's kept
 * children take consecutive spans inside its own span, measured as fractions of the root's total.
 * Children below min_fraction share one merged arc placed after them. A second walk adds each
 * file's logical size to every folder arc above it, which sets that arc's colour. The arcs are
 * then sorted ring by ring, and sunburst_json writes them as a JSON array.
 */
#include "core/views/sunburst.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/base/json.h"

namespace kv {

namespace {

// A folder still to be expanded: its node, the ring its children go on, and where its span starts
// as a fraction of the root total.
struct Entry {
  uint32_t id;
  uint8_t depth;
  double start;
};

// Non-finite values are written as null, since JSON has no text for NaN or infinity.
void push_f32(JsonObjectWriter& w, std::string_view key, float v) {
  w.key(key);
  // fmt writes a float in the shortest text that reads back as the same float.
  w.out += std::isfinite(v) ? fmt::format("{}", v) : std::string("null");
}

}  // namespace

Metric sunburst_metric(std::string_view text) {
  if (text == "alloc") return Metric::Alloc;
  if (text == "files") return Metric::Files;
  return Metric::Size;
}

std::vector<SunburstArc> sunburst_arcs(const Tree& tree, uint32_t root, uint8_t max_depth, float min_fraction,
                                       std::string_view metric_text) {
  const Metric metric = sunburst_metric(metric_text);
  const uint64_t total = metric_value(tree.nodes[root], metric);
  // A zero root total divides by 1, so no fraction divides by zero.
  const double C = total ? static_cast<double>(total) : 1.0;
  std::vector<SunburstArc> arcs;
  // The root's children sit on ring 1 and start at 0. Fractions are of the root's total
  // throughout, so children nest inside their parent's span. Example: with a root of 1000, a
  // folder of 400 spans [0, 0.4] and its 100-byte child spans [0, 0.1] on ring 2.
  std::vector<Entry> stack{{root, 1, 0.0}};
  std::vector<std::pair<uint64_t, uint32_t>> kids;
  while (!stack.empty()) {
    const Entry at = stack.back();
    stack.pop_back();
    const Node& n = tree.nodes[at.id];
    kids.clear();
    if (n.first_child != NO_NODE) {
      for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) {
        const Node& k = tree.nodes[c];
        if (k.removed()) continue;
        const uint64_t v = metric_value(k, metric);
        // Removed children and children worth 0 in the metric get neither an arc nor a share of
        // the merged arc.
        if (v) kids.emplace_back(v, c);
      }
    }
    // Largest first, so kept arcs run in falling size from the parent's start; equal values may
    // come in any order.
    std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    double pos = at.start;
    uint32_t merged_count = 0;
    uint64_t merged_sum = 0;
    for (const auto& [v, c] : kids) {
      const double frac = static_cast<double>(v) / C;
      if (static_cast<float>(frac) >= min_fraction) {
        const Node& k = tree.nodes[c];
        arcs.push_back({c, at.depth, static_cast<float>(pos), static_cast<float>(pos + frac),
                        category_byte(k), k.is_dir(), 0, v, node_name(tree, c)});
        // Only folders above the ring limit are expanded. A folder on ring max_depth keeps its arc
        // but shows no children.
        if (at.depth < max_depth && k.is_dir()) stack.push_back({c, static_cast<uint8_t>(at.depth + 1), pos});
        pos += frac;
      } else {
        ++merged_count;
        merged_sum += v;
      }
    }
    // The small children share one arc after the kept ones. It carries the parent's id, category
    // 0, no folder flag, their count and their summed value.
    if (merged_count)
      arcs.push_back({at.id, at.depth, static_cast<float>(pos), static_cast<float>(pos + merged_sum / C), 0,
                      false, merged_count, merged_sum, fmt::format("其他 {} 項", merged_count)});
  }

  // Folder categories: every file's bytes go to each folder arc on its way up to the root.
  std::vector<int32_t> arc_of(tree.size(), -1);
  // One row of ten category sums per folder arc. arc_of maps a node id to its row, or to -1 when
  // the node has no folder arc.
  std::vector<std::array<uint64_t, 10>> sums;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (!arcs[i].dir) continue;
    arc_of[arcs[i].id] = static_cast<int32_t>(sums.size());
    sums.push_back({});
  }
  if (!sums.empty()) {
    // Walks the whole subtree, including levels below the ring limit, and skips removed nodes and
    // everything under a removed folder.
    std::vector<uint32_t> walk{root};
    while (!walk.empty()) {
      const uint32_t id = walk.back();
      walk.pop_back();
      const Node& n = tree.nodes[id];
      if (n.removed()) continue;
      if (n.is_dir()) {
        if (n.first_child != NO_NODE)
          for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) walk.push_back(c);
        continue;
      }
      const uint8_t cat = category_byte(n);
      // Each file adds its logical size, whatever the metric, to every ancestor folder that has an
      // arc, stopping before the root.
      for (uint32_t up = n.parent; up != NO_NODE && up != root; up = tree.nodes[up].parent)
        if (arc_of[up] >= 0) sums[arc_of[up]][cat] += n.size;
    }
  }
  for (SunburstArc& a : arcs) {
    if (!a.dir) continue;
    const auto& s = sums[arc_of[a.id]];
    uint8_t best = 0;
    // The largest sum wins, and ties go to the higher category number because >= lets a later
    // equal sum replace the best.
    for (uint8_t c = 1; c < 10; ++c)
      if (s[c] >= s[best]) best = c;
    a.cat = best;
  }
  // Stable, so arcs with the same ring and start keep their build order.
  std::stable_sort(arcs.begin(), arcs.end(), [](const SunburstArc& a, const SunburstArc& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.a0 < b.a0;
  });
  return arcs;
}

void sunburst_json(std::string& out, const std::vector<SunburstArc>& arcs) {
  out += '[';
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (i) out += ',';
    const SunburstArc& a = arcs[i];
    JsonObjectWriter w;
    json_entry_u64(w, "id", a.id);
    json_entry_u8(w, "depth", a.depth);
    push_f32(w, "a0", a.a0);
    push_f32(w, "a1", a.a1);
    json_entry_u8(w, "cat", a.cat);
    json_entry_bool(w, "dir", a.dir);
    json_entry_u64(w, "merged", a.merged);
    json_entry_u64(w, "value", a.value);
    w.key("name");
    json_write_string(w.out, a.name);
    out += std::move(w).finish();
  }
  out += ']';
}

}  // namespace kv
