/*
 * Turns tree nodes into the rows the lists show, and turns those rows into JSON. node_row copies a
 * node's counters, flags, tag and exclusion under the caller's tree lock and, for a complete tree,
 * records in probe which file-system questions remain. resolve_row asks those questions later,
 * outside the lock, and then clears the probe. list_row, node_info and ancestor_item build on
 * node_row or the node's name and add a folder path, full path or parent. The JSON writers append
 * entries in a fixed key order to objects the caller opens, or to bracketed arrays.
 */
#include "core/model/rows.h"

#include "core/base/text.h"
#include "core/views/tags.h"
#include "platform/dirlist.h"
#include "platform/fs.h"

namespace kv {

NodeRow node_row(const Tree& t, uint32_t id) {
  const Node& n = t.nodes[id];
  NodeRow r;
  r.id = id;
  r.name = node_name(t, id);
  r.size = n.size;
  r.alloc = n.alloc;
  r.files = n.files;
  r.dirs = n.dirs;
  r.mtime = n.mtime;
  r.is_dir = n.is_dir();
  r.child_count = n.child_count;
  uint8_t cat = n.category();
  // Categories outside 1..9 become 0; for example, 12 is written as 0.
  r.cat = cat >= 1 && cat <= 9 ? cat : 0;
  // The masked flag converts to a bool, so any nonzero bit gives true.
  r.pending = n.flags & FLAG_PENDING;
  r.denied = n.flags & FLAG_DENIED;
  r.reparse = n.flags & FLAG_REPARSE;
  if (auto it = t.tags.find(id); it != t.tags.end()) r.tag = it->second;
  r.excluded = t.excluded.contains(id);
  // A tree that a scan is still filling gets no file-system calls at all.
  if (t.complete) {
    // Every folder is probed for the compressed attribute, and only reparse nodes are probed for a
    // link.
    r.probe.compressed = r.is_dir;
    r.probe.link = r.reparse;
    // The path is built only when a probe will use it.
    if (r.probe.compressed || r.probe.link) r.probe.os_path = node_nt_path(t, id);
  }
  return r;
}

ListRow list_row(const Tree& t, uint32_t id) {
  ListRow r;
  uint32_t parent = t.nodes[id].parent;
  r.row = node_row(t, id);
  // A node without a parent gets an empty folder string.
  if (parent != NO_NODE) r.folder = node_path(t, parent);
  r.kept = is_kept(t, id);
  return r;
}

NodeInfo node_info(const Tree& t, uint32_t id) {
  NodeInfo info;
  info.row = node_row(t, id);
  info.path = node_path(t, id);
  uint32_t parent = t.nodes[id].parent;
  // The parent is left empty for a node without one, which node_info_json writes as null.
  if (parent != NO_NODE) info.parent = parent;
  return info;
}

AncestorItem ancestor_item(const Tree& t, uint32_t id) {
  return {id, node_name(t, id)};
}

void resolve_row(NodeRow& r) {
  if (r.probe.compressed) {
    // If the attribute query fails, compressed stays false.
    auto attrs = file_attributes(r.probe.os_path);
    r.compressed = attrs && (*attrs & ATTR_COMPRESSED);
  }
  if (r.probe.link) {
    // When a junction target is found, mount is not checked; otherwise only a folder can be marked
    // as a mount point.
    if (auto target = junction_target(r.probe.os_path))
      r.link_target = lossy_utf8(*target);
    else
      r.mount = r.is_dir && platform::is_mount_point(r.probe.os_path);
  }
  // Clearing the probe drops the path string and makes a second call do nothing.
  r.probe = RowProbe{};
}

void resolve_row(ListRow& r) {
  resolve_row(r.row);
}
void resolve_row(NodeInfo& info) {
  resolve_row(info.row);
}
void resolve_rows(std::vector<NodeRow>& rows) {
  for (auto& r : rows) resolve_row(r);
}
void resolve_rows(std::vector<ListRow>& rows) {
  for (auto& r : rows) resolve_row(r);
}

namespace {

void entry_u64(JsonObjectWriter& w, std::string_view key, uint64_t v) {
  json_entry_u64(w, key, v);
}
void entry_bool(JsonObjectWriter& w, std::string_view key, bool v) {
  json_entry_bool(w, key, v);
}
void entry_str(JsonObjectWriter& w, std::string_view key, std::string_view v) {
  w.key(key);
  json_write_string(w.out, v);
}

}  // namespace

void list_row_entries(JsonObjectWriter& w, const ListRow& r) {
  // The node's entries come first, so a list row is a node row followed by "folder" and "kept".
  node_row_json(w, r.row);
  entry_str(w, "folder", r.folder);
  entry_bool(w, "kept", r.kept);
}

void node_row_json(JsonObjectWriter& w, const NodeRow& r) {
  entry_u64(w, "id", r.id);
  entry_str(w, "name", r.name);
  entry_u64(w, "size", r.size);
  entry_u64(w, "alloc", r.alloc);
  entry_u64(w, "files", r.files);
  entry_u64(w, "dirs", r.dirs);
  entry_u64(w, "mtime", r.mtime);
  entry_bool(w, "isDir", r.is_dir);
  entry_u64(w, "childCount", r.child_count);
  json_entry_u8(w, "cat", r.cat);
  entry_bool(w, "pending", r.pending);
  entry_bool(w, "denied", r.denied);
  entry_bool(w, "reparse", r.reparse);
  json_entry_u8(w, "tag", r.tag);
  // "linkTarget" is always written; it is null when the row was not resolved or the node has no
  // target.
  if (r.link_target) {
    entry_str(w, "linkTarget", *r.link_target);
  } else {
    json_entry_null(w, "linkTarget");
  }
  entry_bool(w, "excluded", r.excluded);
  entry_bool(w, "compressed", r.compressed);
  entry_bool(w, "mount", r.mount);
}

void node_row_object_json(std::string& out, const NodeRow& r) {
  JsonObjectWriter w;
  node_row_json(w, r);
  // finish closes the object before it is appended.
  out += std::move(w).finish();
}

void node_rows_entry_json(JsonObjectWriter& w, std::string_view key, const std::vector<NodeRow>& rows) {
  w.key(key);
  w.out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    // A comma goes before every element except the first.
    if (i) w.out += ',';
    node_row_object_json(w.out, rows[i]);
  }
  w.out += ']';
}

void list_row_entries_json(JsonObjectWriter& w, const ListRow& row) {
  list_row_entries(w, row);
}

void row_list_json(std::string& out, const std::vector<ListRow>& rows) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    JsonObjectWriter w;
    list_row_entries(w, rows[i]);
    out += std::move(w).finish();
  }
  out += ']';
}

void node_info_json(std::string& out, const NodeInfo& info) {
  JsonObjectWriter w;
  node_row_json(w, info.row);
  entry_str(w, "path", info.path);
  w.key("parent");
  // The parent is written as a bare number or null, not through the entry helpers.
  w.out += info.parent ? std::to_string(*info.parent) : "null";
  out += std::move(w).finish();
}

void ancestor_item_json(std::string& out, const AncestorItem& item) {
  JsonObjectWriter w;
  entry_u64(w, "id", item.id);
  entry_str(w, "name", item.name);
  out += std::move(w).finish();
}

void ancestors_json(std::string& out, const std::vector<AncestorItem>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    ancestor_item_json(out, items[i]);
  }
  out += ']';
}

}  // namespace kv
