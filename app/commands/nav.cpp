// The navigation commands: a page of a folder's children with the figures of the whole folder, the
// chain from the root to a node, a child's position, one node's details and the node of a path.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "core/model/order.h"
#include "core/model/rows.h"
#include "core/views/treemap.h"

namespace kv::app {

namespace {

std::string no_node_text(uint32_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// Only the six listed sort keys are accepted; anything else is an argument error.
std::expected<SortKey, std::string> get_sort(const Args& args) {
  return args.choice<SortKey>("sort", sort_key_from, {"size", "alloc", "name", "files", "dirs", "mtime"});
}

// One page of a folder's children, plus figures for the whole folder. Page rows cover [offset,
// offset + rows.size()), and the max and top-five figures cover all children.
struct ChildrenPage {
  uint32_t total = 0;
  uint32_t offset = 0;
  std::vector<NodeRow> rows;
  uint64_t parent_size = 0;
  std::vector<uint32_t> top5;
  uint64_t top5_sum = 0;
  uint64_t max_size = 0;
  // parent_value and max_value use the requested metric; parent_size and max_size are always
  // sizes.
  uint64_t parent_value = 0;
  uint64_t max_value = 0;
  // Lets the page tell whether the tree changed between requests.
  uint64_t generation = 0;
};

std::string children_page_json(const ChildrenPage& p) {
  JsonObjectWriter w;
  json_entry_u64(w, "total", p.total);
  json_entry_u64(w, "offset", p.offset);
  node_rows_entry_json(w, "rows", p.rows);
  json_entry_u64(w, "parentSize", p.parent_size);
  json_entry_value(w, "top5Ids", json_ids(p.top5));
  json_entry_u64(w, "top5Sum", p.top5_sum);
  json_entry_u64(w, "maxSize", p.max_size);
  json_entry_u64(w, "parentValue", p.parent_value);
  json_entry_u64(w, "maxValue", p.max_value);
  json_entry_u64(w, "generation", p.generation);
  return std::move(w).finish();
}

Reply children_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto sort = get_sort(args);
  if (!sort) return reply_error(std::move(sort.error()));
  auto desc = args.get<bool>("desc");
  if (!desc) return reply_error(std::move(desc.error()));
  auto offset = args.get<uint32_t>("offset");
  if (!offset) return reply_error(std::move(offset.error()));
  auto limit = args.get<uint32_t>("limit");
  if (!limit) return reply_error(std::move(limit.error()));
  // The page always sends a metric; callers that leave it out mean size.
  auto metric_arg = args.opt_choice<Metric>("metric", metric_from, {"size", "alloc", "files"});
  if (!metric_arg) return reply_error(std::move(metric_arg.error()));
  const Metric metric = metric_arg->value_or(Metric::Size);

  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  ChildrenPage page;
  {
    TreeGuard guard = lock_tree(*session->shared, "children");
    const Tree& tree = guard.tree();
    // Checked against tree.size() before the cached lookup, so an out-of-range id gives an error
    // reply, not a read past the end.
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    // The sorted child list is cached per scan, folder, key and direction, so paging the same view
    // doesn't sort again.
    IdList list = cached_sorted_children(ctx.state.view_cache, session->scan_id, tree, *id, *sort, *desc);
    const auto total = static_cast<uint32_t>(list->size());
    // The start is clamped to the child count. An offset of 50 with 30 children gives start 30 and
    // an empty page, not an error.
    const uint32_t start = std::min(*offset, total);
    // Saturating: offset + u32::MAX must mean "to the end", not wrap to a short page.
    const uint64_t want_end = static_cast<uint64_t>(*offset) + *limit;
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(std::min<uint64_t>(want_end, std::numeric_limits<uint32_t>::max()), total));
    page.total = total;
    page.offset = start;
    for (uint32_t i = start; i < end; ++i) page.rows.push_back(node_row(tree, (*list)[i]));
    page.top5 = children_top5(tree, *id);
    for (uint32_t c : page.top5) page.top5_sum += tree.nodes[c].size;
    // max_size is the size of the first of the top five, or 0 when the folder has no children.
    page.max_size = page.top5.empty() ? 0 : tree.nodes[page.top5.front()].size;
    const Node& node = tree.nodes[*id];
    page.parent_size = node.size;
    page.parent_value = metric_value(node, metric);
    // For size the top-five figure is reused; other metrics scan every child, not only the page.
    if (metric == Metric::Size) {
      page.max_value = page.max_size;
    } else {
      for (uint32_t c : *list) page.max_value = std::max(page.max_value, metric_value(tree.nodes[c], metric));
    }
    page.generation = tree.generation;
  }
  // Rows are resolved after the tree lock is released.
  resolve_rows(page.rows);
  return reply_json(children_page_json(page));
}

// Collects the chain from the node up to the root, then reverses it so the root comes first.
Reply ancestors_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<AncestorItem> items;
  {
    TreeGuard guard = lock_tree(*session->shared, "ancestors");
    const Tree& tree = guard.tree();
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    // A parent id is always lower than its child's, but a damaged tree must not loop forever.
    for (uint32_t at = *id; at != NO_NODE && items.size() <= tree.size(); at = tree.nodes[at].parent) {
      // Stops at an id the tree doesn't hold rather than indexing past it.
      if (!tree.has(at)) break;
      items.push_back(ancestor_item(tree, at));
    }
  }
  std::reverse(items.begin(), items.end());
  std::string out;
  ancestors_json(out, items);
  return reply_json(std::move(out));
}

// Gives the child's position in the same sorted order children uses, so the page holding it can be
// fetched. The reply is null when the child is not under that parent.
Reply index_of_command(const Args& args, CommandContext& ctx) {
  auto parent = args.get<uint32_t>("parent");
  if (!parent) return reply_error(std::move(parent.error()));
  auto child = args.get<uint32_t>("child");
  if (!child) return reply_error(std::move(child.error()));
  auto sort = get_sort(args);
  if (!sort) return reply_error(std::move(sort.error()));
  auto desc = args.get<bool>("desc");
  if (!desc) return reply_error(std::move(desc.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::optional<size_t> pos;
  {
    TreeGuard guard = lock_tree(*session->shared, "index_of");
    const Tree& tree = guard.tree();
    if (*parent >= tree.size()) return reply_error(no_node_text(*parent));
    IdList list = cached_sorted_children(ctx.state.view_cache, session->scan_id, tree, *parent, *sort, *desc);
    auto it = std::find(list->begin(), list->end(), *child);
    if (it != list->end()) pos = static_cast<size_t>(it - list->begin());
  }
  return reply_json(pos ? std::to_string(*pos) : "null");
}

Reply node_info_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  NodeInfo info;
  {
    TreeGuard guard = lock_tree(*session->shared, "node_info");
    const Tree& tree = guard.tree();
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    info = node_info(tree, *id);
  }
  // The info is resolved after the tree lock is released.
  resolve_row(info);
  std::string out;
  node_info_json(out, info);
  return reply_json(std::move(out));
}

Reply id_of_path_command(const Args& args, CommandContext& ctx) {
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(std::move(path.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::optional<uint32_t> found;
  {
    TreeGuard guard = lock_tree(*session->shared, "id_of_path");
    const Tree& tree = guard.tree();
    // An empty tree answers null without a lookup.
    if (!tree.nodes.empty()) found = find_path(tree, *path);
  }
  return reply_json(found ? std::to_string(*found) : "null");
}

}  // namespace

// None of these is on the blocking pool; each holds the tree lock only while it reads.
void register_nav_commands(Router& r) {
  register_command(r, "children", children_command);
  register_command(r, "ancestors", ancestors_command);
  register_command(r, "index_of", index_of_command);
  register_command(r, "node_info", node_info_command);
  register_command(r, "id_of_path", id_of_path_command);
}

}  // namespace kv::app
