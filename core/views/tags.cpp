#include "core/views/tags.h"

#include <algorithm>

namespace kv {

bool is_kept(const Tree& t, const std::unordered_map<uint32_t, uint8_t>& tags, uint32_t id) {
  // Without any keep entry the parent chain need not be walked at all.
  if (std::none_of(tags.begin(), tags.end(), [](const auto& e) { return e.second == TAG_KEEP; }))
    return false;
  for (uint32_t cur = id; cur != NO_NODE; cur = t.nodes[cur].parent) {
    auto it = tags.find(cur);
    if (it != tags.end() && it->second == TAG_KEEP) return true;
  }
  return false;
}

}  // namespace kv
