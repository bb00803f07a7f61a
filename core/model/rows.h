// The row every node list shows, with the folder-and-keep and detail variants, and their compact
// JSON. Rows are built under the tree lock; their file-system facts are asked for after it is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/model/tree.h"

namespace kv {

// What a row still has to ask the file system, by the node's exact path.
struct RowProbe {
  std::string os_path;
  bool compressed = false;
  bool link = false;
};

struct NodeRow {
  uint32_t id = 0;
  std::string name;
  uint64_t size = 0;
  uint64_t alloc = 0;
  uint32_t files = 0;
  uint32_t dirs = 0;
  uint32_t mtime = 0;
  bool is_dir = false;
  uint32_t child_count = 0;
  uint8_t cat = 0;
  bool pending = false;
  bool denied = false;
  bool reparse = false;
  uint8_t tag = 0;
  std::optional<std::string> link_target;
  bool excluded = false;
  bool compressed = false;
  bool mount = false;  // a reparse folder that is another volume's mount point, not a link

  RowProbe probe;  // not written; emptied by resolve_row
};

struct ListRow {
  NodeRow row;
  std::string folder;
  bool kept = false;
};

struct NodeInfo {
  NodeRow row;
  std::string path;
  std::optional<uint32_t> parent;
};

struct AncestorItem {
  uint32_t id = 0;
  std::string name;
};

// Builders: the caller holds the tree lock and passes an id the tree holds. They make no
// file-system call; `compressed`, `linkTarget` and `mount` are filled by resolve_row once the lock is
// released.
NodeRow node_row(const Tree& tree, uint32_t id);
ListRow list_row(const Tree& tree, uint32_t id);
NodeInfo node_info(const Tree& tree, uint32_t id);
AncestorItem ancestor_item(const Tree& tree, uint32_t id);

// Runs the file-system queries a row still needs. Call without holding the tree lock.
void resolve_row(NodeRow& row);
void resolve_row(ListRow& row);
void resolve_row(NodeInfo& info);
void resolve_rows(std::vector<NodeRow>& rows);
void resolve_rows(std::vector<ListRow>& rows);

// The eighteen row entries into an object the caller opened and will close.
void node_row_json(JsonObjectWriter& w, const NodeRow& row);
// The same, for rows of other lists that begin with a node's row and add keys of their own.
inline void node_row_json_ref(JsonObjectWriter& w, const NodeRow& row) {
  node_row_json(w, row);
}
void node_row_object_json(std::string& out, const NodeRow& row);
void node_rows_entry_json(JsonObjectWriter& w, std::string_view key, const std::vector<NodeRow>& rows);
// A list row's entries (the node row, "folder", "kept") for lists that add keys after them.
void list_row_entries(JsonObjectWriter& w, const ListRow& row);
void row_list_json(std::string& out, const std::vector<ListRow>& rows);
// The list-row entries into an object the caller opened, for rows that add keys of their own.
void list_row_entries_json(JsonObjectWriter& w, const ListRow& row);
void node_info_json(std::string& out, const NodeInfo& info);
void ancestor_item_json(std::string& out, const AncestorItem& item);
void ancestors_json(std::string& out, const std::vector<AncestorItem>& items);

}  // namespace kv
