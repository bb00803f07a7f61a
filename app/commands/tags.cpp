// tag_list, set_tag, set_tag_path, remove_tag and kept_among: reading and changing keep and review marks.
// A change is made on a copy of the list, saved, and only then put in the store, so a failed save
// leaves memory as the file is.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/clock.h"
#include "core/model/rows.h"
#include "core/views/tags.h"

namespace kv::app {

namespace {

std::string save_failed(std::string_view why) {
  return fmt::format("無法儲存標記：{}", why);
}

// A tag together with what the current scan knows of its path; id, size and is_dir stay empty and
// false when there is no scan or the path is not in the tree.
struct TagRow {
  Tag tag;
  std::optional<uint32_t> id;
  std::optional<uint64_t> size;
  bool is_dir = false;
};

// Each tag becomes one object in a JSON array; id and size are written as null when the path was
// not found.
std::string tag_rows_json(const std::vector<TagRow>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const TagRow& r = rows[i];
    if (i) out += ',';
    JsonObjectWriter w;
    w.key("path");
    json_write_string(w.out, r.tag.path);
    json_entry_u8(w, "kind", r.tag.kind);
    json_entry_u64(w, "added", r.tag.added);
    json_entry_u64_or_null(w, "id", r.id);
    json_entry_u64_or_null(w, "size", r.size);
    json_entry_bool(w, "isDir", r.is_dir);
    out += std::move(w).finish();
  }
  return out + "]";
}

Reply tag_list_command(const Args&, CommandContext& ctx) {
  std::vector<Tag> list;
  {
    // The list is copied while the store is held and the store is released before the tree is
    // locked, so the two locks are never held together here.
    TagStoreHold hold(app_tag_store());
    list = hold.tags().list;
  }
  std::vector<TagRow> rows;
  rows.reserve(list.size());
  for (Tag& t : list) rows.push_back({std::move(t), std::nullopt, std::nullopt, false});
  auto session = current_session(ctx.state);
  std::optional<TreeGuard> guard;
  // Without a session no tree is locked and each row keeps null id and size.
  if (session) guard.emplace(lock_tree(session->shared, "tag_list"));
  if (guard) {
    const Tree& tree = guard->tree();
    for (TagRow& r : rows) {
      if (auto id = find_path(tree, r.tag.path)) {
        r.id = *id;
        r.size = tree.nodes[*id].size;
        r.is_dir = tree.nodes[*id].is_dir();
      }
    }
  }
  // Rows are sorted by kind in ascending order, and within a kind newest first; the stable sort
  // keeps the store's order for tags added in the same second.
  std::stable_sort(rows.begin(), rows.end(), [](const TagRow& a, const TagRow& b) {
    if (a.tag.kind != b.tag.kind) return a.tag.kind < b.tag.kind;
    return a.tag.added > b.tag.added;
  });
  guard.reset();
  return reply_json(tag_rows_json(rows));
}

Reply set_tag_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto kind = args.get<uint8_t>("kind");
  if (!kind) return reply_error(kind.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));

  std::vector<std::string> paths;
  {
    TreeGuard guard = lock_tree(session->shared, "set_tag");
    const Tree& tree = guard.tree();
    paths.reserve(ids->size());
    for (uint32_t id : *ids) {
      // A single unknown id rejects the whole request before the tag store is touched, so no marks
      // are changed.
      if (!tree.has(id)) return reply_error(fmt::format("節點 {} 不存在", id));
      paths.push_back(node_path(tree, id));
    }
  }

  // Kinds above 2 are clamped to 2; for example, 5 marks the items as kind 2. The log line still
  // shows the requested kind.
  const uint8_t k = std::min<uint8_t>(*kind, 2);
  uint64_t changed = 0;
  {
    TagStoreHold hold(app_tag_store());
    Tags next = hold.tags();
    // Only entries that tag_set_entry reports as changed are counted, so marking an item that
    // already has this kind adds nothing.
    for (const std::string& p : paths) changed += tag_set_entry(next, p, k, unix_seconds()) ? 1 : 0;
    // With nothing changed, nothing is saved, yet the tag version below is still increased.
    if (changed > 0) {
      auto saved = tags_save(next, hold.path());
      if (!saved) return reply_error(save_failed(saved.error()));
      hold.tags() = std::move(next);
    }
  }
  tag_version().fetch_add(1);
  log("tags", "{} item(s) marked {}", changed, *kind);
  return reply_json(std::to_string(changed));
}

// Tags one path that need not be in any scan; kind 0 removes its entry.
Reply tag_path(std::string_view path, uint8_t kind) {
  TagStoreHold hold(app_tag_store());
  Tags next = hold.tags();
  // A kind of 0 passes an added time of 0. When nothing changes, the call returns null without
  // saving and without increasing the tag version.
  if (!tag_set_entry(next, path, std::min<uint8_t>(kind, 2), kind ? unix_seconds() : 0)) return reply_null();
  auto saved = tags_save(next, hold.path());
  if (!saved) return reply_error(save_failed(saved.error()));
  hold.tags() = std::move(next);
  tag_version().fetch_add(1);
  return reply_null();
}

Reply set_tag_path_command(const Args& args, CommandContext&) {
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  auto kind = args.get<uint8_t>("kind");
  if (!kind) return reply_error(kind.error());
  return tag_path(*path, *kind);
}

Reply remove_tag_command(const Args& args, CommandContext&) {
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  return tag_path(*path, 0);
}

Reply kept_among_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<ListRow> rows;
  {
    TreeGuard guard = lock_tree(session->shared, "kept_among");
    const Tree& tree = guard.tree();
    for (uint32_t id : *ids)
      if (tree.has(id) && is_kept(tree, id)) rows.push_back(list_row(tree, id));
  }
  resolve_rows(rows);
  std::string out;
  row_list_json(out, rows);
  return reply_json(std::move(out));
}

}  // namespace

void register_tag_commands(Router& r) {
  register_command(r, "tag_list", tag_list_command);
  register_command(r, "set_tag", set_tag_command);
  register_command(r, "set_tag_path", set_tag_path_command);
  register_command(r, "remove_tag", remove_tag_command);
  register_command(r, "kept_among", kept_among_command);
}

}  // namespace kv::app
