// Every order in which nodes are listed: the six child sort keys, the stored size order,
// the five largest children and the one-entry cache of the last sorted child list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"

namespace kv {

enum class SortKey : uint8_t { Size = 0, Alloc = 1, Name = 2, Files = 3, Dirs = 4, Mtime = 5 };
std::optional<SortKey> sort_key_from(std::string_view text);
std::string_view sort_key_text(SortKey k);

using IdList = std::shared_ptr<const std::vector<uint32_t>>;

// Size descending, equal sizes by lower id first.
inline bool size_order_less(const Tree& t, uint32_t a, uint32_t b) {
  uint64_t sa = t.nodes[a].size, sb = t.nodes[b].size;
  return sa != sb ? sa > sb : a < b;
}

std::vector<uint32_t> children_ids(const Tree& t, uint32_t id);
// Text compared byte by byte (a prefix first), then id ascending.
void sort_text_then_id(std::vector<std::pair<std::string, uint32_t>>& pairs);
std::vector<uint32_t> sorted_children(const Tree& t, uint32_t id, SortKey key, bool desc);
std::vector<uint32_t> children_top5(const Tree& t, uint32_t id);

struct ViewCache {
  struct Entry {
    uint64_t scan_id;
    uint64_t generation;
    IdList list;
    uint32_t node;
    SortKey sort;
    bool desc;
  };
  std::mutex lock;
  std::optional<Entry> entry;
};
IdList cached_sorted_children(ViewCache& cache, uint64_t scan_id, const Tree& t, uint32_t id, SortKey key,
                              bool desc);

void sort_ids_by_size(const Tree& t, std::vector<uint32_t>& ids);
void sort_ids_by_size_desc(const Tree& t, std::vector<uint32_t>& ids);  // stable
void sort_ids_by_path(const Tree& t, std::vector<uint32_t>& ids);

struct ChangeRow {
  uint32_t id;
  uint32_t reasons;
};
void sort_changes_by_size(const Tree& t, std::vector<ChangeRow>& rows);  // stable, largest first

}  // namespace kv
