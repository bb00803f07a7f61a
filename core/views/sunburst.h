// The sunburst of one folder: rings of arcs, each a fraction of the folder's total, small children merged
// per parent, folder arcs coloured by the category holding most of their bytes. Caller holds the tree lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"
#include "core/views/treemap.h"

namespace kv {

inline constexpr float SUNBURST_MIN_FRACTION = 0.0025f;
inline constexpr uint8_t SUNBURST_MAX_RINGS = 6;

struct SunburstArc {
  uint32_t id = 0;
  uint8_t depth = 0;
  float a0 = 0, a1 = 0;
  uint8_t cat = 0;
  bool dir = false;
  uint32_t merged = 0;
  uint64_t value = 0;
  std::string name;
};

// "alloc" and "files" exactly; any other text is the logical size.
Metric sunburst_metric(std::string_view text);

// Arcs below `root` down to `max_depth` rings, sorted by ring and then start.
std::vector<SunburstArc> sunburst_arcs(const Tree& tree, uint32_t root, uint8_t max_depth, float min_fraction,
                                       std::string_view metric);

void sunburst_json(std::string& out, const std::vector<SunburstArc>& arcs);

}  // namespace kv
