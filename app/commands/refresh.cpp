// refresh_folder: one folder walked again outside the tree lock, then grafted in under it.

#include "app/commands/refresh.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/commands/exclude.h"
#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/model/edit.h"
#include "core/model/tree.h"
#include "core/scan/exclude.h"

namespace kv::app {

namespace {

std::string no_node_text(uint32_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// A deletion or move may have taken the folder away while it was walked; a graft there would bring
// removed items back to life.
bool live_folder(const Tree& t, uint32_t id) {
  if (!t.has(id) || !t.nodes[id].is_dir()) return false;
  for (uint32_t p = id; p != NO_NODE; p = t.nodes[p].parent) {
    if (!t.has(p) || t.nodes[p].removed()) return false;
  }
  return true;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Reply refresh_folder_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto files = refresh_folder_body(ctx.state, *id);
  if (!files) return reply_error(std::move(files.error()));
  return reply_json(std::to_string(*files));
}

}  // namespace

std::expected<FolderScan, std::string> scan_folder_with_rules(const std::string& path, bool is_root) {
  auto matcher = std::make_shared<const ExcludeMatcher>(exclude_matcher_new(exclude_rules_now()));
  // The folder is a node of the tree: the length limit for a typed root does not apply to it.
  auto checked = tree_folder_check(path, is_root);
  if (!checked) return std::unexpected(std::move(checked.error()));
  ScanOptions options;
  options.exclusions = std::move(matcher);
  options.root_nofollow = !is_root;
  ScanSummary summary = walk_scan(checked->shared, checked->native_root, options);
  return FolderScan{std::move(checked->shared), std::move(summary)};
}

std::expected<FolderScan, std::string> scan_folder_plain(const std::string& path) {
  // Also a node of the tree: no typed-root length limit, and a link in its place is not followed.
  auto checked = tree_folder_check(path, false);
  if (!checked) return std::unexpected(std::move(checked.error()));
  ScanOptions options;
  options.root_nofollow = true;
  ScanSummary summary = walk_scan(checked->shared, checked->native_root, options);
  return FolderScan{std::move(checked->shared), std::move(summary)};
}

std::expected<uint64_t, std::string> graft_refreshed(ScanShared& scan, uint32_t id, Tree fresh,
                                                     std::string_view display, Clock::time_point start) {
  uint64_t files = fresh.nodes.at(0).files;
  TreeGuard guard = lock_tree(scan, "refresh_folder");
  if (!live_folder(guard.tree(), id)) return std::unexpected(no_node_text(id));
  graft_subtree(guard.tree(), id, std::move(fresh));
  log_line("refresh", fmt::format("{}: {} files in {:.0f} ms", display, files, ms_since(start)));
  return files;
}

std::expected<uint64_t, std::string> refresh_folder_body(AppState& state, uint32_t id) {
  auto session = current_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  std::shared_ptr<ScanShared> scan = session->shared;

  std::string display;
  std::string native;
  {
    TreeGuard guard = lock_tree(*scan, "refresh_folder");
    const Tree& t = guard.tree();
    if (!t.has(id)) return std::unexpected(no_node_text(id));
    if (!t.nodes[id].is_dir()) return std::unexpected(std::string("只能重新整理資料夾"));
    display = node_path(t, id);
    // A link or a mount point is listed, never entered: refreshing it would graft what it points to.
    if (t.nodes[id].flags & FLAG_REPARSE)
      return std::unexpected(fmt::format("無法重新整理「{}」：{}", display, "不是資料夾"));
    // The walk gets the name bytes as stored; the display text may have replaced some of them.
    native = node_nt_path(t, id);
  }

  auto start = Clock::now();
  std::expected<FolderScan, std::string> fresh = std::unexpected(std::string());
  try {
    fresh = scan_folder_with_rules(native, id == 0);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!fresh) return std::unexpected(fmt::format("無法重新整理「{}」：{}", display, fresh.error()));

  Tree tree;
  {
    TreeGuard guard = lock_tree(*fresh->shared, "refresh_folder");
    tree = std::exchange(guard.tree(), Tree{});
  }
  fresh->shared.reset();
  if (tree.nodes.empty())
    return std::unexpected(fmt::format("無法重新整理「{}」：{}", display, "不是資料夾"));

  return graft_refreshed(*scan, id, std::move(tree), display, start);
}

void register_refresh_commands(Router& r) {
  register_command(r, "refresh_folder", refresh_folder_command, Pool::Blocking);
}

}  // namespace kv::app
