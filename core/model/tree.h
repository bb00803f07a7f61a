// The in-memory result of one scan: 48-byte node records in one array, names in one byte buffer.
// Paths, lookups and selection helpers over it; the caller holds the scan's tree lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

inline constexpr uint32_t NO_NODE = 0xFFFFFFFFu;
inline constexpr uint16_t KIND_REMOVED = 0xF000;

inline constexpr uint16_t NAME_LEN_MASK = 0x03FF;
inline constexpr uint16_t FLAG_DIR = 0x0400;
inline constexpr uint16_t FLAG_REPARSE = 0x0800;
inline constexpr uint16_t FLAG_DENIED = 0x1000;
inline constexpr uint16_t FLAG_PENDING = 0x2000;
inline constexpr uint16_t FLAG_HIDDEN = 0x4000;
inline constexpr uint16_t FLAG_SYSTEM = 0x8000;
inline constexpr size_t MAX_NAME_LEN = 1023;

// Same layout byte for byte as the node section of the index file.
struct Node {
  uint64_t size = 0;
  uint64_t alloc = 0;
  uint32_t parent = NO_NODE;
  uint32_t first_child = NO_NODE;
  uint32_t child_count = 0;
  uint32_t name_off = 0;
  uint32_t files = 0;
  uint32_t dirs = 0;
  uint32_t mtime = 0;
  uint16_t flags = 0;
  uint16_t kind = 0;

  bool is_dir() const { return flags & FLAG_DIR; }
  bool removed() const { return kind >= KIND_REMOVED; }
  uint32_t name_len() const { return flags & NAME_LEN_MASK; }
  uint8_t category() const { return static_cast<uint8_t>(kind >> 12); }
  uint16_t ext_id() const { return kind & 0x0FFF; }
};
static_assert(sizeof(Node) == 48);
static_assert(offsetof(Node, size) == 0 && offsetof(Node, alloc) == 8 && offsetof(Node, parent) == 16 &&
              offsetof(Node, first_child) == 20 && offsetof(Node, child_count) == 24 &&
              offsetof(Node, name_off) == 28 && offsetof(Node, files) == 32 && offsetof(Node, dirs) == 36 &&
              offsetof(Node, mtime) == 40 && offsetof(Node, flags) == 44 && offsetof(Node, kind) == 46);

struct Tree {
  std::vector<Node> nodes;
  std::string names;                           // WTF-8 bytes of all names back to back
  std::vector<std::string> exts;               // extension name by id; entry 0 is ""
  std::vector<uint32_t> order;                 // per-parent size order, valid when complete
  std::vector<uint64_t> file_refs;             // empty, or one master-file-table reference per node
  std::unordered_map<uint32_t, uint8_t> tags;  // node id -> 1 keep, 2 review
  std::set<uint32_t> excluded;
  uint64_t generation = 0;
  uint64_t tags_seen_generation = 0;
  uint64_t tags_seen_version = 0;
  bool complete = false;

  uint32_t size() const { return static_cast<uint32_t>(nodes.size()); }
  bool has(uint32_t id) const { return id < nodes.size(); }
};

std::string name_to_string(std::string_view bytes);  // lossy display text of stored name bytes
std::string_view node_name_bytes(const Tree& t, uint32_t id);
std::string node_name(const Tree& t, uint32_t id);  // lossy display text
std::string node_name_lower(const Tree& t, uint32_t id);
std::string node_path(const Tree& t, uint32_t id);
std::string node_nt_path(const Tree& t, uint32_t id);  // exact bytes for the OS
// Each component matches its exact bytes first, a lower-cased match only where no exact one exists.
std::optional<uint32_t> find_path(const Tree& t, std::string_view path);
std::vector<uint32_t> top_level_ids(const Tree& t, const std::vector<uint32_t>& ids);
std::vector<uint32_t> expand_file_ids(const Tree& t, const std::vector<uint32_t>& ids);
void collect_linked_file_ids(const Tree& t, uint32_t start, std::vector<uint32_t>& out);

template <class Item>
struct PathRow {
  Item item;
  std::string path;
  uint64_t size;
  uint32_t mtime;
};
template <class Item>
std::vector<PathRow<Item>> collect_path_rows(const Tree& t,
                                             const std::vector<std::pair<Item, uint32_t>>& in) {
  std::vector<PathRow<Item>> out;
  out.reserve(in.size());
  for (const auto& [item, id] : in)
    out.push_back({item, node_path(t, id), t.nodes[id].size, t.nodes[id].mtime});
  return out;
}

}  // namespace kv
