// The space map of one folder: a squarified layout of its children into nested rectangles for a
// drawing area in pixels, with small children merged into one block, and the packed reply bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"

namespace kv {

// What sizes the rectangles; the numbers are the wire values.
enum class Metric : uint8_t { Size = 0, Alloc = 1, Files = 2 };
std::optional<Metric> metric_from(std::string_view text);  // "size", "alloc", "files"
std::string_view metric_text(Metric m);

// Logical size, allocated size, or files count (1 for a file).
uint64_t metric_value(const Node& n, Metric m);

// Category of a node for every view: the high 4 bits of its kind when 1 to 9, else 0.
inline uint8_t category_byte(const Node& n) {
  uint8_t c = static_cast<uint8_t>(n.kind >> 12);
  return c >= 1 && c <= 9 ? c : 0;
}

// The largest width or height laid out, and the hard ceiling on records per reply: together they
// bound the work and memory of one request made while the tree lock is held.
inline constexpr float TREEMAP_MAX_SIDE = 16384.0f;
inline constexpr uint64_t TREEMAP_RECORD_CAP = 200000;

struct TreemapSettings {
  uint64_t max_rects = 25000;  // no new frame opens once this many records exist
  float header = 18.0f;        // header band of a frame
  float pad = 3.0f;            // frame margin left, right and bottom
  float min_area = 220.0f;     // smallest child area with a rectangle of its own
  uint8_t max_depth = 2;       // frames open only inside layouts of depth 0 and 1
  Metric metric = Metric::Size;
  uint64_t record_cap = TREEMAP_RECORD_CAP;  // nothing is appended past this
};

enum TreemapKind : uint8_t { TM_FILE = 0, TM_FRAME = 1, TM_MERGED = 2, TM_FOLDER = 3 };

struct TreemapRect {
  float x = 0, y = 0, w = 0, h = 0;
  uint32_t id = 0;
  uint32_t count = 0;
  uint32_t name_off = 0;
  uint16_t name_len = 0;
  uint8_t kind = 0;
  uint8_t depth = 0;
  double size = 0;
  uint8_t cat = 0;
  uint8_t header = 0;
  uint8_t aux = 0;
  uint8_t mark = 0;
  uint8_t hl = 255;
};

struct TreemapOut {
  std::vector<TreemapRect> rects;
  std::string names;  // UTF-8, back to back in record order
};

struct TreemapBox {
  float x, y, w, h;
};

inline constexpr size_t TREEMAP_RECORD_BYTES = 48;

// Appends the records of the inside of `node` (the node itself gets none) and of its nested frames.
// `matched`, when given, holds the filter's matched bytes per node id.
void treemap_layout(const Tree& tree, uint32_t node, float x, float y, float w, float h, uint8_t depth,
                    const TreemapSettings& settings, const std::vector<uint64_t>* matched, TreemapOut& out);

// One rectangle per area, same order; the areas sum to the box's area.
std::vector<TreemapBox> squarify(std::span<const double> areas, TreemapBox box);

// 0 when nothing matches, 255 when everything does, the share in between never rounded to 0.
uint8_t highlight_byte(uint64_t matched, uint64_t size);

// N, S, 48 bytes per record, then the names; little-endian.
std::string treemap_encode(std::span<const TreemapRect> rects, std::string_view names);

}  // namespace kv
